// The page tree: every record of a TopSpeed file in one B+-tree ordered by key
// bytes.
//
// Leaf pages (level 0) hold the records. Index pages (level 1 and up) hold
// one key-only entry per child page whose key equals the child's first key;
// the leftmost entries of every level therefore hold the empty key of the
// file's first record (length 0, never removed), and every key has an entry
// not greater than it.
//
//   root (level 2)      [""->7]                [k40->3]
//                          |                      |
//   level 1          [""->0] [k20->5]       [k40->2] [k60->9]
//                       |        |              ...
//   leaves       ["" k1 ..]  [k20 k21 ..]
//
// The tree changes pages only in memory; a commit gives new and changed pages
// their places (placement.h) and writes them (access.h). New pages carry
// temporary negative numbers (-1, -2, ...) until then.
//
// Splits. A page splits when its estimate exceeds kSplitAlways (15094), or
// exceeds kSplitMany (4096) while it holds more than kSplitManyRecords (20)
// records. It splits at the root record of its ordered set (tree_set.h). The
// root page keeps its number: its records move to a new page, it rises one
// level above it, and that new page is split in its place.
//
// Every public operation first makes the header current through the
// PageSource (the file's access); changes require write mode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tps/cache.h"
#include "tps/file_header.h"
#include "tps/page_format.h"
#include "tps/status.h"

namespace tabulon::tps {

namespace check {
inline constexpr int kRootHeader = 1013;         // header not current when fetching the root
inline constexpr int kCursorHeaderChange = 232;  // header not current for a cursor change
inline constexpr int kCursorHeaderRead = 256;    // header not current for a cursor read
inline constexpr int kCursorChangeOutsideWrite = 231;  // cursor insert or delete in read mode
inline constexpr int kRewriteOutsideWrite = 337;       // cursor rewrite in read mode
inline constexpr int kCursorLost = 300;          // cursor bookkeeping lost
inline constexpr int kInsertOutsideWrite = 1194;
inline constexpr int kDeleteOutsideWrite = 1203;
inline constexpr int kSplitTooFew = 1364;        // page to split holds at most 1 record
inline constexpr int kRegionRoomTooLarge = 1781;  // room asked above region j exceeds j
inline constexpr int kParentEmptyPage = 1891;    // moved page has no records
inline constexpr int kParentNotFound = 1894;     // no entry leads to a moved page
// Tree shape checks of this engine (damaged files).
inline constexpr int kChildLevel = 1490;   // a child's level is not one below its parent's
inline constexpr int kNoEntry = 1491;      // an index page has no entry for a key
}  // namespace check

inline constexpr uint32_t kSplitAlways = 15094;
inline constexpr uint32_t kSplitMany = 4096;
inline constexpr uint32_t kSplitManyRecords = 20;

// What the tree needs from its file: the access, the mode and page reads.
class PageSource {
 public:
  virtual ~PageSource() = default;
  // Starts an access unless one is open, making the header current (and
  // possibly discarding the cache). Code(36) when the file no longer reads as
  // a TopSpeed file.
  virtual Status BeginAccess() = 0;
  virtual bool write_mode() const = 0;
  // Reads the size bytes of placed page n (from its copy while a pending
  // commit is read through).
  virtual Status ReadPageImage(PageNumber n, uint32_t size, std::string* image) = 0;
  // Reads count pages of size bytes that lie back to back from page n on,
  // one into each image; by default one by one.
  virtual Status ReadPageImages(PageNumber n, uint32_t size, std::string* const* images,
                                size_t count);
  // The same into one buffer of count * size bytes, the pages back to back.
  virtual Status ReadPageRun(PageNumber n, uint32_t size, size_t count, char* out);
  // The in-memory state now differs from the disk.
  virtual void MarkChanged() = 0;
};

class PageTree;

// Leaves a commit moves unchanged that were not in the cache: their images
// only, read in runs, which the commit writes at their new places. They
// never enter the cache: nothing of a commit reads a leaf again once its
// pages are placed.
class MovedImages {
 public:
  struct Page {
    PageNumber number;  // the place it moves to
    char* image;
    uint32_t size;
    // The dirty pages before it: where it stands among them, as if it had
    // been loaded and marked dirty.
    size_t before;
  };
  // Room for 1 to `count` images of `size` bytes back to back; *got tells
  // how many. The buffers are pieces of kPiece bytes, kept from commit to
  // commit (as many as the last commit took): memory freed and taken again
  // would come back from the system fresh, with a fault on every page of it.
  char* Take(uint32_t size, size_t count, size_t* got);
  void Add(PageNumber number, char* image, uint32_t size, size_t before) {
    pages_.push_back({number, image, size, before});
  }
  std::vector<Page>& pages() { return pages_; }
  bool empty() const { return pages_.empty(); }
  // Forgets every image, keeping the pieces the last commit that took any
  // took.
  void Clear();
  // Forgets every image and gives every piece back.
  void Release();

 private:
  static constexpr size_t kPiece = 96 * 1024;
  std::vector<std::unique_ptr<char[]>> pieces_;
  size_t taken_ = 0;      // pieces in use
  size_t used_ = kPiece;  // bytes of the last piece in use
  std::vector<Page> pages_;
};

// A position in the tree: attached to a leaf page and one of its records, or
// detached with a copy of that record's key, or on nothing.
class Cursor {
 public:
  explicit Cursor(PageTree* tree);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  bool attached() const { return page_ != nullptr; }
  bool on_nothing() const { return page_ == nullptr && !has_key_; }
  // Places the cursor (detached) on the greatest record with key <= key.
  void Seek(std::string_view key);
  // Stands on nothing.
  void Clear();
  // Keeps the key of its record and leaves its page.
  void Detach();

 private:
  friend class PageTree;
  void AttachTo(PageNode* page, SetNode* node);
  void Unlink();

  PageTree* tree_;
  PageNode* page_ = nullptr;
  SetNode* node_ = nullptr;
  std::string key_;
  bool has_key_ = false;
};

class PageTree {
 public:
  PageTree(FileHeader* header, PageSource* source);
  ~PageTree();
  PageTree(const PageTree&) = delete;
  PageTree& operator=(const PageTree&) = delete;

  // The page, read from disk when not cached; the brand-new root of a file
  // never written is made here (an empty leaf with the first record).
  Status FetchPage(PageNumber n, std::shared_ptr<PageNode>* page);
  // The same, but a page read from disk keeps only its image and its first
  // key until its records are needed (placement moves pages unchanged).
  Status FetchPageImage(PageNumber n, std::shared_ptr<PageNode>* page);

  // Searches. *found tells whether a record was found; *record gets a copy.
  Status FindExact(std::string_view key, TpsRecord* record, bool* found);
  // Always finds one (the first record at worst); *leaf gets its page.
  Status FindLastAtMost(std::string_view key, TpsRecord* record,
                        std::shared_ptr<PageNode>* leaf = nullptr);
  Status FindNext(std::string_view key, TpsRecord* record, bool* found);
  // The first record counts as none.
  Status FindPrevious(std::string_view key, TpsRecord* record, bool* found);

  Status Insert(TpsRecord record);
  Status Delete(std::string_view key);
  // Deletes every record with low <= key < high (never the first record),
  // leaf by leaf from the last: each leaf is reached once and its parents
  // are fixed once. The pages and their places end as deleting those records
  // one at a time from the last would leave them.
  Status DeleteRange(std::string_view low, std::string_view high);

  // Cursor work. CursorRecord gives the record the cursor stands on (nullptr
  // on nothing); the pointer stays valid until the next tree operation, and
  // its data bytes may be changed in place before CursorRewrite.
  Status CursorInsert(Cursor* cursor, TpsRecord record);
  // The same for a record given as its key and data (check 824 when they
  // exceed 15093 bytes), built in place.
  Status CursorInsert(Cursor* cursor, std::string_view key, std::string_view data);
  Status CursorRecord(Cursor* cursor, TpsRecord** record);
  Status CursorDelete(Cursor* cursor);
  Status CursorRewrite(Cursor* cursor);

  // For placement and commit.
  PageNumber NextTemporary() { return --next_temporary_; }
  // A page read by its caller (its image, place n): what FetchPageImage
  // would make of it, not yet in the cache. FilePage puts it there unless
  // a page of its number is there by now; *page is then that one.
  Status MakeImagePage(PageNumber n, std::string image, std::shared_ptr<PageNode>* page);
  void FilePage(std::shared_ptr<PageNode>* page);
  // Files page (number n) under m, updating the root or its parent's entry.
  Status Renumber(PageNode* page, PageNumber m);
  // The index page and its entry that lead to a page that is not the root
  // (found by the page's first key and its number).
  Status FindParentEntry(PageNode* page, std::shared_ptr<PageNode>* parent, SetNode** entry);
  // The same for page n of the level whose first key is `key` (has_key false:
  // a page without records).
  Status FindParentEntry(PageNumber n, uint8_t level, bool has_key, std::string_view key,
                         std::shared_ptr<PageNode>* parent, SetNode** entry);
  void MarkDirty(PageNode* page);
  // Removes a page from the cache (a written or an emptied page).
  void DropPage(PageNode* page);
  // Drops every page, detaching every cursor, and every moved image.
  void DiscardCache();
  PageCache& cache() { return cache_; }
  // The pages placement moved without loading them (the commit writes them
  // beside the dirty pages and then clears them).
  MovedImages& moved_images() { return moved_images_; }
  PageSource* source() { return source_; }
  FileHeader* header() { return header_; }
  // Rises with every change of the pages in memory (records, numbers) and
  // every discarding of the cache: a copy of a page's records taken while it
  // stands still is what the tree holds under that page's number.
  uint64_t content_version() const { return content_version_; }
  // The place of a freed page is given up through this hook (placement).
  void set_free_place(std::function<Status(PageNumber)> f) { free_place_ = std::move(f); }

  // The root page (making the brand-new root when the file was never written).
  Status Root(std::shared_ptr<PageNode>* root);

 private:
  friend class Cursor;
  struct Step {
    std::shared_ptr<PageNode> page;
    SetNode* entry;
  };

  Status Access(int not_current_check);
  Status LoadPage(PageNumber n, bool records, std::shared_ptr<PageNode>* page);
  // Builds the records of a page that holds only its image.
  Status DecodeRecords(PageNode* page);
  // Keeps only the image of a page just read, with its first key.
  Status TakeImageOnly(PageNode* page);
  // Goes down to a page of the level, keeping the entries taken.
  Status Descend(std::string_view key, uint8_t level, bool strict,
                 std::shared_ptr<PageNode>* page, std::vector<Step>* path);
  Status FetchChild(const PageNode& parent, const SetNode* entry,
                    std::shared_ptr<PageNode>* child);
  Status InsertAtLevel(TpsRecord record, PageNumber child, uint8_t level);
  // Inserts into this very page; *node gets the new node.
  Status InsertIntoPage(const std::shared_ptr<PageNode>& page, TpsRecord record,
                        PageNumber child, SetNode** node);
  Status SplitIfNeeded(std::shared_ptr<PageNode> page);
  Status Split(std::shared_ptr<PageNode> page);
  // unread_leaf: the leaf the entry towards the key leads to holds only
  // deleted records and is freed without being read.
  Status FixEntriesAbove(std::string_view key, uint8_t top_level, bool unread_leaf = false);
  std::shared_ptr<PageNode> NewPage(uint8_t level);
  static void RecomputeEstimate(PageNode* page);
  // A leaf the appends have left behind keeps only its image and first key
  // until it is written or used again.
  Status Condense(PageNode* leaf);
  static bool NeedsSplit(const PageNode& page);
  static void DetachCursors(PageNode* page);

  FileHeader* header_;
  PageSource* source_;
  PageCache cache_;
  MovedImages moved_images_;
  PageNumber next_temporary_ = 0;
  uint64_t content_version_ = 0;
  std::function<Status(PageNumber)> free_place_;
  std::vector<Cursor*> all_cursors_;
  std::string unpack_scratch_;  // FetchPageImage's unpacked body
  // DecodeRecords' storage: the records, their child numbers, a packed
  // page's unpacked body.
  FlatRecords decode_records_;
  std::vector<PageNumber> decode_children_;
  std::string decode_scratch_;
  std::string parent_key_;      // FindParentEntry's key, kept for its storage
  PageImageBuilder condense_builder_{0};  // Condense's storage
  // FindNext's path down, kept between calls for its storage only (it is
  // empty outside a call).
  std::vector<Step> find_path_;
  // The leaves where FindNext found its last records (two: a table's rows
  // and their memos lie apart). A later FindNext whose key lies between two
  // records of one of them answers from it: in a consistent tree the walk
  // down from the root leads to the same leaf. A leaf is used only while this
  // very page is still the cached page of its number (holding it keeps
  // another page from taking its address).
  std::array<std::shared_ptr<PageNode>, 2> next_leaves_;
  void RememberNextLeaf(std::shared_ptr<PageNode> leaf);
};

}  // namespace tabulon::tps
