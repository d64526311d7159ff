/*
 * Keeps a window's place in the settings file and puts it back on a screen that exists now.
 * Restore reads the keys that Save wrote, fits the rectangle to the nearest screen, and moves the
 * window before it sets the maximized state. Save leaves the stored place alone while the window
 * is maximized, so the last normal place survives.
 */
#include "app/window/geometry.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <climits>

#include "app/settings.h"
#include "platform/profile.h"

namespace tabulon::window {

namespace {

std::string Get(const std::string& section, const char* key) {
  return platform::GetProfileString(kSettingsFile, section, key, "");
}

// False for a missing or blank key, with *value left as it was; a stored 0 is thus told apart from
// no entry.
bool GetInt(const std::string& section, const char* key, int* value) {
  const std::string text = Get(section, key);
  if (app::IsBlank(text)) return false;
  *value = app::LeadingInteger(text);
  return true;
}

// The screen's area nearest to a rectangle: the one it overlaps most, else
// the one whose centre is closest.
QRect NearestScreenArea(const QRect& rect) {
  QRect best;
  // Starting at -1 lets the first screen win even with no overlap. Without screens the result
  // stays an empty rectangle, and Restore then skips the fitting.
  long long best_overlap = -1;
  long long best_distance = LLONG_MAX;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    const QRect overlap = area.intersected(rect);
    const long long size = overlap.isEmpty() ? 0 : 1LL * overlap.width() * overlap.height();
    const QPoint d = area.center() - rect.center();
    const long long distance = 1LL * d.x() * d.x() + 1LL * d.y() * d.y();
    if (size > best_overlap || (size == best_overlap && distance < best_distance)) {
      best = area;
      best_overlap = size;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

bool WindowGeometry::Restore(QWidget* window) const {
  const std::string maximize = Get(section_, "Maximize");
  int x = 0, y = 0;
  const bool placed = GetInt(section_, "XPos", &x) && GetInt(section_, "YPos", &y);
  int width = window->width(), height = window->height();
  if (resizable_) {
    int w = 0, h = 0;
    // Both sizes must be present and above 0; otherwise the window keeps the size it has.
    if (GetInt(section_, "Width", &w) && GetInt(section_, "Height", &h) && w > 0 && h > 0) {
      width = std::max(w, window->minimumSizeHint().width());
      height = std::max(h, window->minimumSizeHint().height());
    }
  }
  if (placed) {
    QRect rect(x, y, width, height);
    const QRect area = NearestScreenArea(rect);
    if (!area.isEmpty()) {
      // Cutting the size comes first: std::clamp below needs a lower bound that is not above the
      // upper one.
      rect.setWidth(std::min(rect.width(), area.width()));
      rect.setHeight(std::min(rect.height(), area.height()));
      // Wholly inside the screen's available area.
      rect.moveLeft(std::clamp(rect.left(), area.left(), area.right() + 1 - rect.width()));
      // QRect's bottom() is top + height - 1, hence the + 1. On an area from 0 to 1079, a window
      // 610 high stored at 900 moves up to 1079 + 1 - 610 = 470.
      rect.moveTop(std::clamp(rect.top(), area.top(), area.bottom() + 1 - rect.height()));
    }
    if (resizable_) window->resize(rect.size());
    window->move(rect.topLeft());
  } else if (resizable_) {
    window->resize(width, height);
  }
  if (app::SameText(maximize, "Yes"))
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
  return placed || app::SameText(maximize, "Yes");
}

void WindowGeometry::Save(const QWidget* window, int height) const {
  const bool maximized = window->isMaximized();
  platform::WriteProfileString(kSettingsFile, section_, "Maximize", maximized ? "Yes" : "No");
  if (maximized) return;
  // geometry() excludes the window frame while x() and y() include it, which matches the resize()
  // and move() calls in Restore.
  const QRect frame = window->geometry();
  platform::WriteProfileString(kSettingsFile, section_, "XPos", std::to_string(window->x()));
  platform::WriteProfileString(kSettingsFile, section_, "YPos", std::to_string(window->y()));
  if (resizable_) {
    platform::WriteProfileString(kSettingsFile, section_, "Width", std::to_string(frame.width()));
    platform::WriteProfileString(kSettingsFile, section_, "Height",
                                 std::to_string(height > 0 ? height : frame.height()));
  }
}

}  // namespace tabulon::window
