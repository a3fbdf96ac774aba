#pragma once
// The widget probe: in tests every widget drawn through `Ui` records its label, role,
// rectangle and state here, so that a test can find a button by its label, click its centre,
// and check what is enabled, selected or where it lies. The real window runs without a probe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/widgets/geometry.hpp"

namespace quillon::gui {

enum class WidgetRole : std::uint8_t {
  Button,         // a secondary button
  PrimaryButton,  // the accent-filled default button
  CloseControl,   // a dialog's close control
  Label,
  TextField,
  Tab,
  NavItem,
  CheckBox,
  MenuItem,
  Panel,   // one of the main window's panels (label: its identity)
  Window,  // a dialog window (label: its title)
  Icon,
  Other,
};

struct WidgetRecord {
  std::string label;
  WidgetRole role = WidgetRole::Other;
  Rect rect;
  bool enabled = true;
  bool selected = false;
};

class WidgetProbe {
 public:
  void clear() { records_.clear(); }
  void add(WidgetRecord record) { records_.push_back(std::move(record)); }
  const std::vector<WidgetRecord>& records() const { return records_; }

  // The last widget drawn with the label (and the role, when given).
  const WidgetRecord* find(std::string_view label,
                           std::optional<WidgetRole> role = std::nullopt) const {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->label == label && (!role || it->role == *role)) return &*it;
    }
    return nullptr;
  }
  std::size_t count(WidgetRole role) const {
    std::size_t n = 0;
    for (const WidgetRecord& record : records_) n += record.role == role ? 1 : 0;
    return n;
  }

 private:
  std::vector<WidgetRecord> records_;
};

}  // namespace quillon::gui
