#pragma once
// The "Bandwidth cap" dialog: a copy of the four speed-limit options, edited and written back
// only on "Apply"; and the grid of its rates, which other windows may draw too.
#include <cstdint>

#include "core/options.hpp"
#include "gui/state/parts_dialog.hpp"

namespace quillon::gui {

inline constexpr std::int64_t kSpeedLimitMax = 999999999;

struct SpeedLimitDialogState {
  std::int64_t inbound = 100;   // KiB/s, 0: not capped
  std::int64_t outbound = 100;  // KiB/s, 0: not capped
  std::int64_t burst = 0;       // 0 smooth, 1 relaxed, 2 loose
  bool enabled = false;

  friend bool operator==(const SpeedLimitDialogState&, const SpeedLimitDialogState&) = default;
};

SpeedLimitDialogState speed_limit_state_from_options(const core::Options& options);
// Writes the four options, clamped, in the order enabled, inbound, outbound, burst (locked
// options keep their values).
void speed_limit_apply(const SpeedLimitDialogState& state, core::Options& options);

// The rates: "Download" and "Upload" (0 to 999999999 " KiB/s") and "Bursts" ("Smooth",
// "Relaxed", "Loose"); true when a value changed.
bool speed_limit_rates_grid(Ui& ui, std::int64_t& inbound, std::int64_t& outbound,
                            std::int64_t& burst);

class SpeedLimitDialog final : public PartsDialog<AppServices> {
 public:
  explicit SpeedLimitDialog(SpeedLimitDialogState state) : state_(state) {}
  std::string title() const override { return "Bandwidth cap"; }
  SpeedLimitDialogState& state() { return state_; }

 private:
  bool draw(Ui& ui, AppServices& services) override;

  SpeedLimitDialogState state_;
};

// `ConfigureSpeedLimits`: pushes the dialog with the current options.
void gui_open_speed_limits(const core::Options& options, DialogStack& dialogs);

}  // namespace quillon::gui
