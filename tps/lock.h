// Every byte-range lock a TopSpeed file is locked with.
//
// Locks are exclusive locks of one handle (platform::File, open-file-
// description semantics: they conflict with every other handle, also in this
// process, and vanish when the handle closes or the process dies). They lie
// far beyond any data, at kLockBase = 2147483648 (hex 80000000) plus x:
//
//   x              LENGTH  NAME          TAKEN BY AND WHY
//   1023           1       writer lock   an access in write mode of a shared
//                                        file (at most one writer at a time);
//                                        a deny-write file for the reset of a
//                                        recovered commit; CLOSE's cut.
//   0 .. 1022      1       reader slot   an access in read mode of a shared
//                                        file, on the file's slot (from the
//                                        clock at opening; on a refusal the
//                                        slot moves to (slot + 1) mod 1023).
//   0 .. 1022      1023    commit lock   a commit of a shared or deny-write
//                                        file and CLOSE's cut: keeps every
//                                        reader out, so no reader sees a
//                                        half-written file.
//   1024           1       waiting byte  held by a process while it waits for
//                                        the writer lock, so that a writer
//                                        between two batches gives it a turn
//                                        (platform/turns.h).
//   1025 + n       1       row holds     (n a record or table number) not used
//                                        by this system.
//
// Exclusive files take no locks at all; deny-write files take only the commit
// lock (and the writer lock for a recovery's reset). The platform's own
// sharing bytes lie at 2^62 and never meet these.
//
// A refused lock is retried until granted, with a short pause between tries
// so that a waiting process does not spin a core while another one holds it.
// The commit lock is taken byte by byte when the whole range is refused (see
// LockCommitRange); the bytes held at the end are the same.
#pragma once

#include <cstdint>

#include "platform/file.h"
#include "tps/status.h"

namespace tabulon::tps {

inline constexpr uint64_t kLockBase = 0x80000000u;
inline constexpr uint32_t kReaderSlots = 1023;
inline constexpr uint64_t kWriterLock = kLockBase + 1023;
inline constexpr uint64_t kWaitingLock = kLockBase + 1024;
inline constexpr uint64_t kCommitLock = kLockBase;  // length kReaderSlots
inline constexpr uint64_t ReaderSlotLock(uint32_t slot) { return kLockBase + slot; }

// Takes the commit lock over all reader slots. One try for the whole range
// first; when readers hold slots, byte by byte in slot order, keeping each
// byte once granted: a reader refused on a held byte moves to the next slot,
// so readers that come and go cannot keep a commit waiting for ever.
Status LockCommitRange(platform::File* file);

// Takes [offset, offset + length), retrying until granted. Os(err) for a
// refusal other than "held by another handle".
Status LockWaiting(platform::File* file, uint64_t offset, uint64_t length);
// One try: true when granted; *err gets a refusal other than "busy".
bool TryLock(platform::File* file, uint64_t offset, uint64_t length, int* err);
void Unlock(platform::File* file, uint64_t offset, uint64_t length);
// The pause between two tries.
void LockPause(int tries);

}  // namespace tabulon::tps
