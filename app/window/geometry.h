// The window-geometry store: each window's position, size and maximized state
// in the settings file "tabulon_d.INI", one section per window.
//
//   [MainNormal]
//   Maximize=No
//   XPos=120
//   YPos=80
//   Width=520      (resizable windows only)
//   Height=610
//
// A window reads its section when it opens and writes it when it closes. A
// stored place that lies off every screen (a monitor unplugged since) is moved
// back onto the nearest one, and a size larger than that screen is cut to it.
#pragma once

#include <string>

class QWidget;

namespace tabulon::window {

inline constexpr const char* kSettingsFile = "tabulon_d.INI";

class WindowGeometry {
 public:
  // resizable: the size is stored too.
  WindowGeometry(std::string section, bool resizable)
      : section_(std::move(section)), resizable_(resizable) {}

  // Places the window as stored; nothing when its section is missing. Call
  // before the window is shown. True when a place was restored.
  bool Restore(QWidget* window) const;
  // Stores the window's place (its normal place when it is maximized); a
  // height above 0 is stored instead of the window's own (one asked for
  // that the window system has not granted yet).
  void Save(const QWidget* window, int height = 0) const;

  const std::string& section() const { return section_; }

 private:
  std::string section_;
  bool resizable_;
};

}  // namespace tabulon::window
