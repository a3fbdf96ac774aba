// The cards of every settings page, the page renderer and the page list.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <filesystem>

#include "core/size_format.hpp"
#include "gui/dialogs/dialog_widgets.hpp"
#include "gui/dialogs/shared_rows.hpp"
#include "gui/settings/settings_view.hpp"
#include "gui/widgets/icons.hpp"
#include "gui/widgets/look.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "gui/widgets/widgets.hpp"

namespace quillon::gui {

namespace detail {
// Rows built by hand below, such as the timestamp, size preview and master password rows, draw
// their label through this.
void settings_row_label(Ui& ui, std::string_view label);
}

using core::OptionId;

namespace {

using Actions = SettingsViewActions;

// Takes the width from the current content region, so the same note fits a card of whatever width
// the page column has.
void muted_note(Ui& ui, std::string_view text) {
  gui_sized_text(ui, text, 11.5f, ui.palette().text_muted, TextStyle::Body,
                 ImGui::GetContentRegionAvail().x);
}

// The shape of a card: caption, help line, rows, closing rule.
template <class Rows>
void card(Ui& ui, std::string_view title, std::string_view help, Rows&& rows) {
  // `rows` gets the section's own Ui and should draw through that one, not the Ui the card was
  // called with. An empty `help` leaves its line out, but the small gap before the rows stays.
  gui_titled_section(ui, title, [&](Ui& inner, const ThemePalette&) {
    if (!help.empty()) muted_note(inner, help);
    inner.space(4);
    rows(inner);
  });
}

template <class Content>
void greyed_unless(Ui& ui, bool enabled, Content&& content) {
  // Two switches are needed: ImGui's own disabled state covers plain ImGui items, and the derived
  // Ui carries the flag to code that asks enabled(). Nesting can only narrow it: with the outer Ui
  // disabled, `enabled` = true still gives a disabled inner one. The content is drawn either way,
  // so the layout doesn't jump when a row becomes available.
  ImGui::BeginDisabled(!enabled);
  Ui inner = ui.with_enabled(ui.enabled() && enabled);
  content(inner);
  ImGui::EndDisabled();
}

// Asks the saved store rather than the working copy: edits go to `working`, while the lock is a
// property of the store.
bool locked(const SettingsModel& model, OptionId id) {
  return core::options_is_locked(*model.store, id);
}

// The result is used as the box's state, ticked or not, by the port range and bandwidth cards,
// which grey their fields with it in the same frame.
bool check(SettingsModel& model, Ui& ui, OptionId id, std::string_view label) {
  return settings_check_box(*model.store, *model.working, ui, id, label);
}

// Both turn a braced list into a vector that lives until the end of the calling statement. The row
// may read it while it draws but must not keep a view of it for a later frame.
std::vector<SettingsChoice> choices(std::initializer_list<SettingsChoice> list) { return list; }
std::vector<std::string> labels(std::initializer_list<std::string> list) { return list; }

// --- Appearance and startup ------------------------------------------------------------------

struct ColourSet {
  // Fixed colours for the preview tiles, kept apart from the live palette so that the light tile
  // looks light while the dark theme is in use, and the other way round.
  Color window, panel, border, text, muted, accent, on_accent;
};
constexpr ColourSet kDarkSet{rgb(0x0e1013), rgb(0x14171c), rgb(0x252a33), rgb(0xe4e7ec),
                             rgb(0x878e9a), rgb(0x2dd4bf), rgb(0x052620)};
constexpr ColourSet kLightSet{rgb(0xf3f4f6), rgb(0xffffff), rgb(0xdfe2e7), rgb(0x0f172a),
                              rgb(0x475569), rgb(0x0f766e), rgb(0xffffff)};

void paint_miniature(ImDrawList* painter, ImVec2 min, ImVec2 max, const ColourSet& set) {
  const auto pt = [](float v) { return Ui::pt(v); };
  painter->AddRectFilled(min, max, im_color(set.window), pt(5));
  painter->AddRectFilled(min, ImVec2(max.x, min.y + pt(12)), im_color(set.panel), pt(5),
                         ImDrawFlags_RoundCornersTop);
  painter->AddRectFilled(ImVec2(min.x + pt(6), min.y + pt(4)),
                         ImVec2(min.x + pt(10), min.y + pt(8)), im_color(set.accent), pt(1));
  const float top = min.y + pt(18);
  const float bottom = max.y - pt(6);
  // The width left after a margin of 6 on both sides and a gap of 4, halved. For the 136-point
  // preview drawn by theme_tiles that is (136 - 12 - 4) / 2 = 60, so the panes start at 6 and 70.
  const float pane_width = (max.x - min.x - pt(12) - pt(4)) / 2;
  for (int pane = 0; pane < 2; ++pane) {
    const float left = min.x + pt(6) + static_cast<float>(pane) * (pane_width + pt(4));
    painter->AddRectFilled(ImVec2(left, top), ImVec2(left + pane_width, bottom),
                           im_color(set.panel), pt(3));
    painter->AddRect(ImVec2(left, top), ImVec2(left + pane_width, bottom), im_color(set.border),
                     pt(3), 0, pt(1));
    for (int bar = 0; bar < 4; ++bar) {
      const float y = top + pt(6) + static_cast<float>(bar) * pt(8);
      // Bars alternate between 70% and 50% of the pane, 42 and 30 points in a 60-point pane, to
      // look like file names of uneven length. The second bar of the left pane takes the accent
      // colour and reads as a selected row.
      const float width = pane_width * (bar % 2 == 0 ? 0.7f : 0.5f);
      const Color colour = pane == 0 && bar == 1 ? set.accent : color_at(set.muted, 0.5f);
      painter->AddRectFilled(ImVec2(left + pt(5), y), ImVec2(left + pt(5) + width, y + pt(3)),
                             im_color(colour), pt(2));
    }
  }
}

struct ThemeTile {
  std::string_view label;
  std::string_view value;
};
constexpr std::array<ThemeTile, 3> kThemeTiles = {
    {{"Dark", "default"}, {"Light", "light"}, {"Match system", "system"}}};

// The dark theme has three spellings: "default", "dark" and an empty option all light up the Dark
// tile. The other tiles need an exact match, so an unknown value leaves no tile selected.
bool theme_tile_selected(std::string_view tile_value, std::string_view option) {
  if (tile_value == "default" && (option == "dark" || option.empty())) return true;
  return tile_value == option;
}

void theme_tiles(SettingsModel& model, Ui& ui) {
  // Read once before the loop, so a click recorded below changes the option now and the highlight
  // on the next frame.
  const std::string current = core::options_get_string(*model.working, OptionId::Theme);
  greyed_unless(ui, !locked(model, OptionId::Theme), [&](Ui& tiles) {
    const ThemePalette& p = tiles.palette();
    const bool dark = ui_dark_mode();
    const float tile_w = Ui::pt(148);
    const float tile_h = Ui::pt(104);
    float used = 0;
    const float available = ImGui::GetContentRegionAvail().x;
    for (const ThemeTile& tile : kThemeTiles) {
      // Wraps the tiles by hand. `used` is the width taken on the current row: with 400 points
      // available the first tile makes 148 and the second 304, but the third would need 304 + 8 +
      // 148 = 460, so it starts a new row and `used` restarts at 148. The test for `used` > 0
      // keeps the first tile from joining whatever was drawn before it.
      if (used > 0 && used + Ui::pt(8) + tile_w <= available) {
        ImGui::SameLine(0, Ui::pt(8));
        used += Ui::pt(8);
      } else {
        used = 0;
      }
      used += tile_w;
      const bool selected = theme_tile_selected(tile.value, current);
      const std::string id = "theme_" + std::string(tile.value);
      const ImVec2 min = ImGui::GetCursorScreenPos();
      const bool clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(tile_w, tile_h));
      const bool hovered = ImGui::IsItemHovered();
      if (hovered && tiles.enabled()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      // Has to follow the invisible button directly, before another item becomes the last one.
      tiles.record_last(tile.label, WidgetRole::Button, selected);
      if (clicked && tiles.enabled()) {
        core::options_set_string(*model.working, OptionId::Theme, tile.value);
      }
      const ImVec2 max(min.x + tile_w, min.y + tile_h);
      ImDrawList* painter = ImGui::GetWindowDrawList();
      if (selected) {
        painter->AddRectFilled(min, max, im_color(color_at(p.accent, dark ? 0.10f : 0.07f)),
                               Ui::pt(5));
        painter->AddRect(min, max, im_color(p.accent), Ui::pt(5), 0, Ui::pt(1.5f));
      } else {
        painter->AddRectFilled(min, max, im_color(p.window_bg), Ui::pt(5));
        painter->AddRect(min, max, im_color(hovered ? color_at(p.accent, 0.7f) : p.border),
                         Ui::pt(5), 0, Ui::pt(1));
      }
      const ImVec2 pmin(min.x + Ui::pt(6), min.y + Ui::pt(6));
      const ImVec2 pmax(pmin.x + Ui::pt(136), pmin.y + Ui::pt(70));
      // "Match system" isn't "light", so it starts as a full dark miniature; the block below then
      // covers its right half.
      paint_miniature(painter, pmin, pmax, tile.value == "light" ? kLightSet : kDarkSet);
      if (tile.value == "system") {
        const float middle = (pmin.x + pmax.x) / 2;
        // Clipping, rather than a narrower miniature, keeps the light half aligned with the dark
        // one: both are painted at full size and meet at the middle. The clip rectangle must be
        // popped before the label is drawn, or the text would be cut too.
        painter->PushClipRect(ImVec2(middle, pmin.y), pmax, true);
        paint_miniature(painter, pmin, pmax, kLightSet);
        painter->PopClipRect();
      }
      // Centre line of the caption. The preview ends 76 points below the tile's top, so this falls
      // at 90 of 104, the middle of the strip that is left.
      const float line_y = pmax.y + Ui::pt(14);
      float text_x = min.x + Ui::pt(8);
      if (selected) {
        const ImVec2 centre(text_x + Ui::pt(5), line_y);
        painter->AddCircleFilled(centre, Ui::pt(5.5f), im_color(p.accent));
        const ImVec2 tick[3] = {ImVec2(centre.x - Ui::pt(2.5f), centre.y),
                                ImVec2(centre.x - Ui::pt(0.8f), centre.y + Ui::pt(1.8f)),
                                ImVec2(centre.x + Ui::pt(2.6f), centre.y - Ui::pt(2))};
        painter->AddPolyline(tick, 3, im_color(p.on_accent), 0, Ui::pt(1.4f));
        // Makes room for the tick: its circle is centred 13 points from the tile's edge with a
        // radius of 5.5, so it ends at 18.5 and the text starts at 23.
        text_x += Ui::pt(15);
      }
      const std::string label(tile.label);
      const float text_h = ImGui::GetTextLineHeight();
      painter->AddText(ImVec2(text_x, line_y - text_h / 2), im_color(p.text), label.c_str());
    }
  });
}

void card_theme(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Theme", "Applied when you save.", [&](Ui& rows) {
    theme_tiles(model, rows);
    rows.space(4);
    settings_number_row(model, rows, "Zoom", OptionId::IconScale, 25, 400,
                        "%  \xC2\xB7  125 is actual size");
  });
}

void card_window_layout(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Window layout", "", [&](Ui& rows) {
    // Layout numbers have a gap (0, 1, 3), so this row stores the value given beside each label.
    // The log position row below works by place in the list, where the order of the labels is the
    // stored meaning and must not be changed for looks.
    settings_value_choice_row(
        model, rows, "File panes", OptionId::FilePaneLayout,
        choices({{0, "Side by side"}, {1, "Stacked, tree beside"}, {3, "Stacked, tree above"}}));
    settings_index_choice_row(model, rows, "Session log", OptionId::MessagelogPosition,
                              labels({"Strip above the file panes", "Beside the transfers",
                                      "Tab in the transfers drawer"}));
    check(model, rows, OptionId::FilePaneSwap, "Put the server on the left");
  });
}

void card_on_launch(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "On launch", "", [&](Ui& rows) {
    check(model, rows, OptionId::ShowSiteManagerOnStartup, "Show Sites when Quillon opens");
    greyed_unless(rows, !locked(model, OptionId::StartupAction), [&](Ui& row) {
      // A tick stands for the value 2 only. Another value shows as unticked and is left alone
      // until the user clicks the box, which then writes 2 or 0.
      bool ticked = core::options_get_int(*model.working, OptionId::StartupAction) == 2;
      if (gui_check_box(row, "Pick up where you left off (tabs and connections)", ticked)) {
        core::options_set_int(*model.working, OptionId::StartupAction, ticked ? 2 : 0);
      }
    });
  });
}

void card_connecting(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Connecting", "", [&](Ui& rows) {
    // The order of the labels must match the numbers gui_connect_site switches on: 0 asks, 1 opens
    // another tab, 2 reuses this one.
    settings_index_choice_row(model, rows, "If a tab is already connected",
                              OptionId::AlreadyConnectedChoice,
                              labels({"Ask me", "Open another tab", "Reuse this tab"}));
  });
}

// --- File lists, dates and sizes -------------------------------------------------------------

void card_order(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Order", "", [&](Ui& rows) {
    settings_index_choice_row(model, rows, "Folders", OptionId::FilelistDirectorySort,
                              labels({"First", "Mixed with files", "Last"}));
    settings_index_choice_row(model, rows, "Names", OptionId::FilelistNameSort,
                              labels({"A = a", "A before a", "Natural (2 before 10)"}));
  });
}

void card_double_click(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Double-click", "", [&](Ui& rows) {
    settings_value_choice_row(model, rows, "A file", OptionId::FileDoubleclickAction,
                              choices({{0, "Copy across"}, {1, "Edit"}, {2, "Nothing"}}));
    settings_value_choice_row(model, rows, "A folder", OptionId::DirDoubleclickAction,
                              choices({{0, "Open"}, {1, "Copy across"}, {2, "Nothing"}}));
  });
}

// Edits the mode and custom format through references to the model's own fields, not the option
// store. The custom text stays as typed while another mode is chosen, so switching back brings it
// up again.
void timestamp_row(Ui& ui, std::string_view label, DateTimeFormatMode& mode, std::string& custom,
                   std::string_view sample, std::string_view hint) {
  static const std::array<SettingsChoice, 3> kModes = {
      SettingsChoice{0, "System"}, SettingsChoice{1, "ISO 8601"}, SettingsChoice{2, "Custom"}};
  // The Date and Time rows use the same inner id, "##custom"; scoping by label keeps their text
  // fields apart. The two-pointer form is used because a string_view need not end in a null
  // character.
  ImGui::PushID(label.data(), label.data() + label.size());
  detail::settings_row_label(ui, label);
  std::int64_t value = static_cast<std::int64_t>(mode);
  // The mode is updated before the switch below reads it, so the matching text or field appears in
  // the same frame as the click. The numbers in `kModes` have to stay equal to the enumerators
  // they are cast to.
  if (gui_segmented_choice(ui, value, kModes)) mode = static_cast<DateTimeFormatMode>(value);
  ui.same_line(8);
  switch (mode) {
    case DateTimeFormatMode::System:
      ImGui::AlignTextToFramePadding();
      gui_sized_text(ui, "as your system shows it", 11.5f, ui.palette().text_muted);
      break;
    case DateTimeFormatMode::Iso8601:
      ImGui::AlignTextToFramePadding();
      gui_sized_text(ui, sample, 11.5f, ui.palette().text_muted);
      break;
    case DateTimeFormatMode::Custom: {
      ImGui::SetNextItemWidth(Ui::pt(120));
      const std::string hint_text(hint);
      ImGui::InputTextWithHint("##custom", hint_text.c_str(), &custom);
      ui.record_last(std::string(label) + " format", WidgetRole::TextField, ImGui::IsItemActive());
      break;
    }
  }
  ImGui::PopID();
}

void card_timestamps(SettingsModel& model, Ui& ui, Actions& actions) {
  // A lock on either format greys the whole card, including the row for the other one.
  const bool enabled = !locked(model, OptionId::DateFormat) && !locked(model, OptionId::TimeFormat);
  greyed_unless(ui, enabled, [&](Ui& inner) {
    card(inner, "Timestamps", "", [&](Ui& rows) {
      timestamp_row(rows, "Date", model.date_format_mode, model.date_format_custom, "2007-09-15",
                    "%Y-%m-%d");
      timestamp_row(rows, "Time", model.time_format_mode, model.time_format_custom, "15:47",
                    "%H:%M:%S");
      ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
      ImGui::PushStyleColor(ImGuiCol_Text, im_color4(rows.palette().accent));
      const bool clicked = ImGui::SmallButton("Format codes\xE2\x80\xA6");
      // Both colours are popped right after the button, and the click is kept in `clicked`, so
      // that later rows don't inherit the transparent, accent-coloured look.
      ImGui::PopStyleColor(2);
      rows.record_last("Format codes\xE2\x80\xA6", WidgetRole::Button);
      if (clicked && rows.enabled()) {
        // Cards don't open windows themselves. They queue an action, and the caller that owns the
        // list deals with it.
        actions.push_back({SettingsViewAction::Kind::ShowFormatCodes, {}});
      }
    });
  });
}

void size_chip(Ui& ui, const std::string& text) {
  const ThemePalette& p = ui.palette();
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  // The text is measured at the current font size and scaled from a 13-point base to 9.5. A text
  // 52 wide and 13 high becomes 38 by 9.5, and the padding makes the chip 48 by 11.5 at a scale of
  // one.
  const float scale = 9.5f / 13.0f;
  const ImVec2 box(size.x * scale + Ui::pt(10), size.y * scale + Ui::pt(2));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the chip's space in the layout, since shapes added to the draw list take up none. The
  // position has to be read first, because this moves the cursor.
  ImGui::Dummy(box);
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->AddRectFilled(at, ImVec2(at.x + box.x, at.y + box.y),
                         im_color(color_at(p.accent, ui_dark_mode() ? 0.16f : 0.10f)), Ui::pt(3));
  ImFont* font = ImGui::GetFont();
  painter->AddText(font, font->FontSize * scale, ImVec2(at.x + Ui::pt(5), at.y + Ui::pt(1)),
                   im_color(p.accent), text.c_str());
  ui.record(text, WidgetRole::Label, Rect{{at.x, at.y}, {at.x + box.x, at.y + box.y}});
}

void card_file_sizes(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "File sizes", "", [&](Ui& rows) {
    settings_index_choice_row(
        model, rows, "Units", OptionId::SizeFormat,
        labels({"Bytes only", "KiB, MiB (1024)", "KB, MB (1024)", "KB, MB (1000)"}));
    settings_number_row(model, rows, "Decimal places", OptionId::SizeDecimalPlaces, 0, 3,
                        "0 \xE2\x80\x93 3");
    check(model, rows, OptionId::SizeThousandsSeparator, "Separate thousands");
    detail::settings_row_label(rows, "Preview");
    bool first = true;
    // Three sizes of different magnitude show the effect of the unit, the decimals and the
    // separator. They are formatted from the working options, so the preview follows changes that
    // aren't saved yet.
    for (const std::uint64_t sample : {1234ULL, 123456ULL, 123456789ULL}) {
      if (!first) rows.same_line(6);
      first = false;
      size_chip(rows, core::format_size_with_options(*model.working, sample));
    }
  });
}

// --- Network ---------------------------------------------------------------------------------

void card_idle_timeout(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Idle timeout",
       "With no traffic for this long, Quillon drops the connection and dials again.",
       [&](Ui& rows) {
         // Zero is a valid entry that turns the timeout off, which is why the range starts there
         // and not at 1.
         settings_number_row(model, rows, "Timeout", OptionId::Timeout, 0, 9999,
                             "seconds  \xC2\xB7  0 never times out");
       });
}

void card_retrying(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Retrying a failed sign-in",
       "Retrying too fast or too often can get you blocked by some servers.", [&](Ui& rows) {
         settings_number_row(model, rows, "Attempts", OptionId::ReconnectCount, 0, 99, "");
         settings_number_row(model, rows, "Pause between", OptionId::ReconnectDelay, 1, 999,
                             "seconds");
       });
}

void card_data_channel(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Data channel", "If listings hang or transfers stall, try the other mode.",
       [&](Ui& rows) {
         // Passive is listed first though its stored value is 1; the value row allows that, as it
         // doesn't derive the number from the position.
         settings_value_choice_row(model, rows, "Mode", OptionId::UsePasvMode,
                                   choices({{1, "Passive"}, {0, "Active"}}));
         check(model, rows, OptionId::AllowTransfermodeFallback,
               "Switch modes automatically when a transfer fails");
       });
}

void card_active_ports(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Active mode ports", "Open this range in your firewall if you use active mode.",
       [&](Ui& rows) {
         // The fields stay visible but greyed while the box is clear, so a range entered earlier
         // can still be read.
         const bool on = check(model, rows, OptionId::LimitLocalPorts, "Stay within a port range");
         greyed_unless(rows, on, [&](Ui& range) {
           settings_number_row(model, range, "From", OptionId::LimitPortsLow, 1024, 65535, "");
           settings_number_row(model, range, "To", OptionId::LimitPortsHigh, 1024, 65535,
                               "1024 \xE2\x80\x93 65535");
         });
       });
}

void card_public_address(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Public address", "Where the server should connect back to in active mode.",
       [&](Ui& rows) {
         // Taken before the row is drawn, so the fields below match the mode as it was at the
         // start of the frame and swap on the next one after a change.
         const std::int64_t mode = core::options_get_int(*model.working, OptionId::ExternalIpMode);
         settings_value_choice_row(model, rows, "Source", OptionId::ExternalIpMode,
                                   choices({{0, "Automatic"}, {1, "Fixed"}, {2, "Look up"}}));
         if (mode == 1) {
           settings_text_row(model, rows, "Address", OptionId::ExternalIp);
         } else if (mode == 2) {
           settings_text_row(model, rows, "Lookup URL", OptionId::ExternalAddressResolver);
           // The default is looked up in the option's definition, so the note can't drift from the
           // value the program uses.
           muted_note(
               rows,
               "Asked once per session, the first time active mode is used. Default: " +
                   std::string(
                       core::options_definition(OptionId::ExternalAddressResolver).default_value));
         } else {
           muted_note(rows, "Uses the address your operating system reports.");
         }
         check(model, rows, OptionId::NoExternalIpOnLocalConn,
               "Skip this for servers on your local network");
       });
}

void card_passive_replies(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Passive mode replies",
       "Servers behind a router sometimes reply with a private address.", [&](Ui& rows) {
         settings_value_choice_row(
             model, rows, "When that happens", OptionId::PasvReplyFallbackMode,
             choices({{0, "Use the server's address"}, {1, "Fall back to active"}}));
       });
}

void card_all_connections(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "All connections",
       "Tunnel everything through one proxy. FTP then always uses passive mode.", [&](Ui& rows) {
         settings_value_choice_row(
             model, rows, "Type", OptionId::ProxyType,
             choices({{0, "Off"}, {1, "HTTP"}, {2, "SOCKS 5"}, {3, "SOCKS 4"}}));
         // Read after the type row, so the proxy fields appear or vanish in the same frame as the
         // choice. Choosing "Off" hides them without clearing what they hold.
         if (core::options_get_int(*model.working, OptionId::ProxyType) != 0) {
           settings_text_row(model, rows, "Host", OptionId::ProxyHost);
           settings_number_row(model, rows, "Port", OptionId::ProxyPort, 0, 65535, "");
           settings_text_row(model, rows, "User", OptionId::ProxyUser);
           settings_password_row(model, rows, OptionId::ProxyPassword);
         }
       });
}

// Takes the login style in place of an action list, so it doesn't fit CardFn and can't sit in
// kPageCards; settings_page_renderer calls it by itself on the proxies page.
void card_ftp_gateway(SettingsModel& model, Ui& ui, std::int64_t gateway_type) {
  card(ui, "FTP gateway", "For networks where FTP has to go through an FTP-aware proxy.",
       [&](Ui& rows) {
         settings_value_choice_row(
             model, rows, "Login style", OptionId::FtpProxyType,
             choices({{0, "Off"}, {1, "USER@HOST"}, {2, "SITE"}, {3, "OPEN"}, {4, "Script"}}));
         if (gateway_type != 0) {
           settings_text_row(model, rows, "Host", OptionId::FtpProxyHost);
           settings_text_row(model, rows, "User", OptionId::FtpProxyUser);
           settings_password_row(model, rows, OptionId::FtpProxyPassword);
         }
         // Style 4 shows the script in addition to the host, user and password, since the script's
         // placeholders can refer to those values.
         if (gateway_type == 4) {
           rows.space(4);
           settings_multiline_row(model, rows, OptionId::FtpProxyLoginSequence, 4);
           muted_note(rows,
                      "%h host \xC2\xB7 %u user \xC2\xB7 %p password \xC2\xB7 %a account "
                      "\xC2\xB7 %s proxy user \xC2\xB7 %w proxy password");
         }
       });
}

void card_private_keys(SettingsModel& model, Ui& ui, Actions& actions) {
  card(ui, "Private keys",
       "Offered to servers that accept key sign-in, alongside any keys in your SSH agent.",
       [&](Ui& rows) {
         // The key files are one option string with a line per file, hence the newline separator.
         // The list state holds the selected row, and an empty one means that nothing is selected.
         settings_line_list(*model.working, rows, OptionId::SftpKeyfiles, '\n',
                            model.key_files_list_state);
         greyed_unless(rows, !locked(model, OptionId::SftpKeyfiles), [&](Ui& buttons) {
           if (buttons.button("Add key\xE2\x80\xA6")) {
             FilePickerRequest request;
             request.title = "Add key";
             request.filters = {
                 {"PPK files", {"ppk"}}, {"PEM files", {"pem"}}, {"All files", {"*"}}};
             // Only a request for the file picker is queued here; the option doesn't change until
             // that action is dealt with.
             actions.push_back({SettingsViewAction::Kind::AddKeyFile, std::move(request)});
           }
           buttons.same_line();
           // Nested in the lock check, so Remove needs both an unlocked option and a selected row.
           greyed_unless(buttons, model.key_files_list_state.has_value(), [&](Ui& remove) {
             if (remove.button("Remove")) settings_key_file_remove(model);
           });
         });
       });
}

// --- Transfers -------------------------------------------------------------------------------

void card_parallel(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Parallel transfers", "", [&](Ui& rows) {
    // The total can't go below 1, whereas the two limits per direction start at 0, which there
    // means no cap of their own.
    settings_number_row(model, rows, "In total", OptionId::NumberOfTransfers, 1, 10,
                        "1 \xE2\x80\x93 10");
    settings_number_row(model, rows, "Downloads at most", OptionId::ConcurrentDownloadLimit, 0, 10,
                        "0 = no cap");
    settings_number_row(model, rows, "Uploads at most", OptionId::ConcurrentUploadLimit, 0, 10,
                        "0 = no cap");
  });
}

void card_bandwidth(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Bandwidth cap", "Leave headroom for everything else on your connection.",
       [&](Ui& rows) {
         const bool on = check(model, rows, OptionId::EnableSpeedLimits, "Cap bandwidth");
         greyed_unless(rows, on, [&](Ui& block) {
           settings_number_row(model, block, "Download", OptionId::SpeedlimitInbound, 0, 999999999,
                               "KiB/s  \xC2\xB7  0 = no cap");
           settings_number_row(model, block, "Upload", OptionId::SpeedlimitOutbound, 0, 999999999,
                               "KiB/s  \xC2\xB7  0 = no cap");
           settings_value_choice_row(model, block, "Bursts", OptionId::SpeedlimitBurstTolerance,
                                     choices({{0, "Smooth"}, {1, "Relaxed"}, {2, "Loose"}}));
         });
       });
}

void card_writing_files(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Writing files", "", [&](Ui& rows) {
    check(model, rows, OptionId::PreallocateSpace, "Claim disk space before a download begins");
    check(model, rows, OptionId::PreserveTimestamps, "Keep modified dates");
  });
}

void card_line_endings(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Line endings over FTP",
       "Text files can have their line endings converted for the server's system.", [&](Ui& rows) {
         settings_value_choice_row(model, rows, "", OptionId::AsciiBinaryMode,
                                   choices({{0, "Detect from file type"},
                                            {1, "Convert (text)"},
                                            {2, "Leave as is (binary)"}}));
       });
}

void card_treated_as_text(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Treated as text", "Used when detecting from file type. Everything else is left as is.",
       [&](Ui& rows) {
         // File types share one option string split by '|', unlike the key files, which use line
         // breaks.
         settings_line_list(*model.working, rows, OptionId::AutoAsciiFiles, '|',
                            model.text_types_list_state);
         greyed_unless(rows, !locked(model, OptionId::AutoAsciiFiles), [&](Ui& row) {
           ImGui::SetNextItemWidth(Ui::pt(120));
           // The half-typed extension lives in the model because the card is rebuilt every frame
           // and has no memory of its own.
           ImGui::InputTextWithHint("##new_text_type", "extension", &model.new_text_type);
           row.record_last("extension", WidgetRole::TextField, ImGui::IsItemActive());
           row.same_line();
           // Add follows what settings_text_type_candidate makes of the typed text, not the raw
           // text, so an entry that yields no usable type keeps the button grey.
           greyed_unless(row, !settings_text_type_candidate(model.new_text_type).empty(),
                         [&](Ui& add) {
                           if (add.button("Add")) settings_text_type_add(model);
                         });
           row.same_line();
           greyed_unless(row, model.text_types_list_state.has_value(), [&](Ui& remove) {
             if (remove.button("Remove")) settings_text_type_remove(model);
           });
         });
         rows.space(2);
         check(model, rows, OptionId::AutoAsciiNoExtension, "Files with no extension");
         check(model, rows, OptionId::AutoAsciiDotfiles, "Dotfiles, such as .htaccess");
       });
}

void file_exists_row(SettingsModel& model, Ui& ui, std::string_view label, OptionId option) {
  // Built on the first call and shared by both rows. The texts follow kFileExistsActionOrder,
  // which is the order shown and not the order of the stored numbers.
  static const std::vector<std::string> kEntries = [] {
    std::vector<std::string> entries;
    for (std::size_t i = 0; i < kFileExistsActionOrder.size(); ++i) {
      entries.emplace_back(file_exists_action_text(settings_file_exists_value(i)));
    }
    return entries;
  }();
  detail::settings_row_label(ui, label);
  greyed_unless(ui, !locked(model, option), [&](Ui& row) {
    // The combo box works with positions in the list and the option with stored values, so the
    // number is converted on the way in and back again on the way out. Writing the index straight
    // to the option would pick a different action wherever the two orders differ.
    std::size_t index =
        settings_file_exists_position(core::options_get_int(*model.working, option));
    // The option's name serves as the combo's id, which keeps the two rows apart although they
    // show the same entries.
    if (settings_choice_combo(row, core::options_definition(option).name, index, kEntries)) {
      core::options_set_int(*model.working, option, settings_file_exists_value(index));
    }
  });
}

void card_file_exists(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "When the file is already there", "", [&](Ui& rows) {
    file_exists_row(model, rows, "Downloading", OptionId::FileExistsActionDownload);
    file_exists_row(model, rows, "Uploading", OptionId::FileExistsActionUpload);
    muted_note(rows,
               "Rules based on dates trust both clocks. For a server in another time zone, set "
               "its offset under Sites.");
  });
}

// --- Editing ---------------------------------------------------------------------------------

void card_editor(SettingsModel& model, Ui& ui, Actions& actions) {
  card(ui, "Editor", "Opens files you choose to edit.", [&](Ui& rows) {
    greyed_unless(rows, !locked(model, OptionId::DefaultEditor), [&](Ui& block) {
      static const std::array<SettingsChoice, 2> kUse = {SettingsChoice{0, "System text editor"},
                                                         SettingsChoice{1, "A specific program"}};
      detail::settings_row_label(block, "Use");
      // The choice is a flag in the model, separate from the stored path. Going back to the system
      // editor doesn't erase the path here, so choosing a specific program again shows it.
      std::int64_t use = model.use_custom_editor ? 1 : 0;
      if (gui_segmented_choice(block, use, kUse)) model.use_custom_editor = use == 1;
      if (model.use_custom_editor) {
        std::string program = core::options_get_string(*model.working, OptionId::DefaultEditor);
        static const std::array<FileTypeFilter, 1> kAll = {FileTypeFilter{"All files", {"*"}}};
        PathFieldResponse response = gui_labeled_row(block, "", program, kAll);
        // `program` is a copy of the option made this frame, so an edit is lost unless it is
        // written back. It is moved into the store and must not be read after that.
        if (response.changed) {
          core::options_set_string_owned(*model.working, OptionId::DefaultEditor,
                                         std::move(program));
        }
        // The enabled test keeps a locked row from queueing a picker. The request is moved out of
        // the response, which isn't used again.
        if (response.browse && block.enabled()) {
          actions.push_back({SettingsViewAction::Kind::BrowseEditor, std::move(*response.browse)});
        }
      }
    });
    check(model, rows, OptionId::AlwaysUseDefaultEditor, "Use it for every file");
    muted_note(rows,
               "Otherwise an open-with rule, then the program your system pairs with the file "
               "type, comes first.");
  });
}

void card_rules(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Rules", "One per line: extension, then the command with any arguments.", [&](Ui& rows) {
    // The last argument is the height of the field in lines, twice that of the gateway script.
    settings_multiline_row(model, rows, OptionId::CustomFileAssociations, 8);
    muted_note(rows,
               "png \"c:\\program files\\viewer\\viewer.exe\" -open   \xC2\xB7   quote only "
               "parts that contain spaces");
    rows.space(2);
    check(model, rows, OptionId::InheritSystemAssociations,
          "Fall back to your system's choice when no rule matches");
  });
}

// --- Privacy and security --------------------------------------------------------------------

struct PasswordTile {
  std::string_view label;
  std::string_view description;
  std::int64_t value;
};
// Listed with encryption first, so each tile carries its stored number (2, 1, 0) and its place in
// the list has no meaning. cards_passwords tests for 2 to show the master password card.
constexpr std::array<PasswordTile, 3> kPasswordTiles = {{
    {"Keep them, encrypted", "Locked behind a master password that only you know.", 2},
    {"Keep them as plain text", "Anyone who can read your files can read these.", 1},
    {"Never keep them", "You'll type the password each time you connect.", 0},
}};

// Draws a tile whose height depends on its text. The content goes into the upper draw channel
// first; once its size is known, the background is filled into the lower one and the two are
// merged. Finally an invisible button is laid over the full area, so a click anywhere on the tile
// counts.
void password_tile(Ui& ui, const PasswordTile& tile, std::int64_t& mode) {
  const ThemePalette& p = ui.palette();
  const bool dark = ui_dark_mode();
  const bool chosen = mode == tile.value;
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + Ui::pt(10), start.y + Ui::pt(6)));
  ImGui::BeginGroup();
  const std::string radio = "##" + std::string(tile.label);
  bool clicked = ImGui::RadioButton(radio.c_str(), chosen);
  ImGui::SameLine();
  ImGui::BeginGroup();
  ui.text_colored(tile.label, p.text);
  // Takes back ImGui's normal gap between items and leaves one point, so that the description sits
  // close under its title.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + Ui::pt(1));
  gui_sized_text(ui, tile.description, 11.5f, p.text_muted);
  ImGui::EndGroup();
  ImGui::EndGroup();
  // The last item here is the outer group, so its bottom edge covers title and description; 6
  // points match the padding at the top.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + Ui::pt(6));
  painter->ChannelsSetCurrent(0);
  painter->AddRectFilled(start, end,
                         im_color(chosen ? color_at(p.accent, dark ? 0.10f : 0.07f)
                                         : (dark ? rgb(0x1B1F26) : rgb(0xF4F6F7))),
                         Ui::pt(5));
  painter->AddRect(start, end, im_color(chosen ? p.accent : p.border), Ui::pt(5), 0, Ui::pt(1));
  painter->ChannelsMerge();
  // Back to the corner, because the button has to cover the area that was just drawn rather than
  // follow it.
  ImGui::SetCursorScreenPos(start);
  const std::string hit = "tile_" + std::string(tile.label);
  ImGui::SetItemAllowOverlap();
  // The button stands on the left of the || on purpose: with the radio's result first, a click on
  // the radio would skip the call, and the layout and the recorded item would lack the button for
  // that frame.
  clicked = ImGui::InvisibleButton(hit.c_str(), ImVec2(width, end.y - start.y)) || clicked;
  ui.record_last(tile.label, WidgetRole::Button, chosen);
  if (clicked && ui.enabled()) mode = tile.value;
}

// Fills a string in the model, not an option, so the typed password doesn't enter the working
// options here. The characters are masked, and the part of the id after "##" isn't shown.
void password_entry_row(Ui& ui, std::string_view label, std::string& text) {
  detail::settings_row_label(ui, label);
  const std::string id = "##" + std::string(label);
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputText(id.c_str(), &text, ImGuiInputTextFlags_Password);
  ui.record_last(label, WidgetRole::TextField, ImGui::IsItemActive());
}

void cards_passwords(SettingsModel& model, Ui& ui, bool enabled) {
  greyed_unless(ui, enabled, [&](Ui& inner) {
    card(inner, "Site passwords", "", [&](Ui& rows) {
      for (std::size_t i = 0; i < kPasswordTiles.size(); ++i) {
        // ImGui's item spacing is in pixels, so it is divided by the size of a point before being
        // taken off the 6 points wanted. With 8 pixels of spacing and 2 pixels to a point, that is
        // 6 - 4 = 2. The first tile gets no gap.
        if (i > 0) rows.space(6 - ImGui::GetStyle().ItemSpacing.y / Ui::pt(1));
        ImGui::PushID(static_cast<int>(i));
        password_tile(rows, kPasswordTiles[i], model.save_passwords_mode);
        ImGui::PopID();
      }
    });
    // The mode is read after the tiles are drawn, so the master password card appears in the same
    // frame as the click on the encrypted tile.
    if (model.save_passwords_mode == 2) {
      inner.space(2);
      card(inner, "Master password", "There's no way to recover it, so pick one you'll remember.",
           [&](Ui& rows) {
             password_entry_row(rows, "New password", model.new_master_password);
             password_entry_row(rows, "Again", model.repeat_master_password);
             // Asks the saved store, since only a password already in force can be kept by leaving
             // the fields empty.
             if (settings_has_master_password(*model.store)) {
               muted_note(rows, "Leave both empty to keep your current one.");
             }
           });
    }
  });
}

void card_session_log(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Session log", "", [&](Ui& rows) {
    check(model, rows, OptionId::TimestampInMessageLog, "Timestamp each line");
    // Stored by position, from 0 for "Normal" to 4 for "Everything (debug)", so a new level can
    // only be added at the end without changing what saved settings mean.
    settings_index_choice_row(
        model, rows, "Detail", OptionId::LoggingDebugLevel,
        labels({"Normal", "Plus warnings", "Plus info", "Verbose", "Everything (debug)"}));
    muted_note(rows, "More detail is slower. For bug reports, use Verbose or Everything.");
  });
}

void card_log_file(SettingsModel& model, Ui& ui, Actions& actions) {
  card(ui, "Log file", "", [&](Ui& rows) {
    greyed_unless(rows, !locked(model, OptionId::LoggingFile), [&](Ui& block) {
      // Whether to log to disk is a model flag apart from the path, so clearing the box hides the
      // path row and leaves the path in the working options.
      gui_check_box(block, "Also write the log to disk", model.log_to_file);
      if (model.log_to_file) {
        std::string path = core::options_get_string(*model.working, OptionId::LoggingFile);
        static const std::array<FileTypeFilter, 2> kLogFilters = {
            FileTypeFilter{"Log files", {"log"}}, FileTypeFilter{"All files", {"*"}}};
        PathFieldResponse response = gui_labeled_row(block, "", path, kLogFilters);
        if (response.changed) {
          core::options_set_string_owned(*model.working, OptionId::LoggingFile, std::move(path));
        }
        if (response.browse && block.enabled()) {
          // The log file need not exist yet: the picker may name a new one.
          response.browse->mode = FilePickerMode::Save;
          // Suggests the last part of the current path, so /var/log/app.log proposes app.log. The
          // path is read from the options again because `path` may just have been moved into them;
          // reading it here also picks up an edit made in this frame.
          response.browse->proposed_name =
              std::filesystem::path(core::options_get_string(*model.working, OptionId::LoggingFile))
                  .filename()
                  .string();
          actions.push_back({SettingsViewAction::Kind::BrowseLogFile, std::move(*response.browse)});
        }
      }
    });
    // Three conditions stack up: logging to disk must be on and the limit unlocked for the whole
    // row, and the rotate box must be ticked for the number field as well.
    greyed_unless(
        rows, model.log_to_file && !locked(model, OptionId::LoggingFilesizeLimit), [&](Ui& row) {
          gui_check_box(row, "Rotate at", model.log_size_limit_on);
          row.same_line();
          greyed_unless(row, model.log_size_limit_on, [&](Ui& number) {
            gui_number_field(number, "Rotate at size", model.log_size_limit_mib, 1, 2000, {}, 90);
          });
          row.same_line();
          ImGui::AlignTextToFramePadding();
          gui_sized_text(row, "MiB  \xC2\xB7  the old file is kept as .1", 11.5f,
                         row.palette().text_muted);
        });
  });
}

void card_tools(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, "Tools", "", [&](Ui& rows) {
    check(model, rows, OptionId::ShowDebugMenu, "Show the Debug menu");
    check(model, rows, OptionId::LoggingRawListing, "Log raw folder listings from the server");
  });
}

// A card holding one option check box.
struct CheckCard {
  std::string_view title;
  std::string_view help;
  OptionId option;
  std::string_view label;
};
constexpr CheckCard kQuitting{"Quitting", "", OptionId::ConfirmExit, "Confirm before quitting"};
constexpr CheckCard kSpeedReadout{"Speed readout", "", OptionId::DisplayCurrentSpeed,
                                  "Show the live speed instead of the average"};
constexpr CheckCard kIdleConnections{"Idle connections", "", OptionId::FtpKeepAliveCommands,
                                     "Send keep-alives so servers don't hang up"};
constexpr CheckCard kCertificates{
    "Certificates", "Normally only certificates you've approved are accepted.",
    OptionId::TrustSystemTrustStore, "Also accept certificates trusted by this computer"};
constexpr CheckCard kWire{"Wire", "", OptionId::SftpCompression, "Compress traffic"};
constexpr CheckCard kTracking{"Tracking", "", OptionId::EditTrackLocal,
                              "Notice saved changes and offer to upload them"};
constexpr CheckCard kResumingText{
    "Resuming text", "Picking up a converted text file half-way can scramble its line endings.",
    OptionId::AllowAsciiResume, "Allow resuming text transfers"};

// Takes the card as a template argument by reference, which works because the constants above have
// static storage. Each card thus becomes a plain function without captured state and can stand in
// kPageCards next to the handwritten ones.
template <const CheckCard& C>
void check_card(SettingsModel& model, Ui& ui, Actions&) {
  card(ui, C.title, C.help, [&](Ui& rows) { check(model, rows, C.option, C.label); });
}

using CardFn = void (*)(SettingsModel&, Ui&, Actions&);

// Up to three cards in drawing order, with nullptr for an unused slot. A page that needs a fourth
// has to enlarge the array or be drawn apart, as the proxies page is.
struct PageCards {
  std::array<CardFn, 3> cards{};
};

// Indexed by page number, so the rows must stay in the order of the pages: a row put in the middle
// would give every later page the wrong cards.
constexpr std::array<PageCards, kSettingsPageCount> kPageCards = {{
    {{card_theme, card_window_layout, nullptr}},
    {{card_on_launch, card_connecting, check_card<kQuitting>}},
    {{card_order, card_double_click, check_card<kSpeedReadout>}},
    {{card_timestamps, card_file_sizes, nullptr}},
    {{card_idle_timeout, card_retrying, nullptr}},
    {{card_data_channel, check_card<kIdleConnections>, check_card<kCertificates>}},
    {{card_active_ports, card_public_address, card_passive_replies}},
    {{card_all_connections, nullptr, nullptr}},  // the gateway card follows (below)
    {{card_private_keys, check_card<kWire>, nullptr}},
    {{card_parallel, card_bandwidth, card_writing_files}},
    {{card_line_endings, card_treated_as_text, nullptr}},
    {{card_file_exists, check_card<kResumingText>, nullptr}},
    {{card_editor, check_card<kTracking>, nullptr}},
    {{card_rules, nullptr, nullptr}},
    {{nullptr, nullptr, nullptr}},  // drawn by cards_passwords
    {{card_session_log, card_log_file, card_tools}},
}};

// Uses the same two-channel drawing as password_tile, as the height of the box depends on how the
// text wraps.
void kiosk_notice(Ui& ui) {
  const ThemePalette& p = ui.palette();
  constexpr std::string_view kText = "Password saving is switched off by your administrator.";
  ImDrawList* painter = ImGui::GetWindowDrawList();
  painter->ChannelsSplit(2);
  painter->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + Ui::pt(10), start.y + Ui::pt(6)));
  // The wrap position is relative to the window, hence the cursor's local x and not its screen
  // position. The cursor already stands 10 points in, so adding the width less 20 leaves 10 points
  // free on the right too.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - Ui::pt(20));
  ui.text_colored(kText, p.warning);
  ImGui::PopTextWrapPos();
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + Ui::pt(6));
  painter->ChannelsSetCurrent(0);
  Color fill = p.warning;
  // About 12% opacity (31 of 255), so the box is a tint of the warning colour and the text in the
  // full colour stays readable on it.
  fill.a = 31;
  painter->AddRectFilled(start, end, im_color(fill), Ui::pt(5));
  painter->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  // Claims the whole padded box from its corner, so that what follows starts below the box and not
  // just below the text.
  ImGui::Dummy(ImVec2(width, end.y - start.y));
  ui.space(2);
}

}  // namespace

void settings_page_renderer(SettingsModel& model, Ui& ui, SettingsViewActions& actions) {
  // Clamped to 15, the last row of kPageCards, so a page number out of range shows the last page
  // instead of reading past the tables. A page added to the list means raising this number as
  // well.
  const SettingsPage& page = settings_pages()[std::min<std::size_t>(model.page, 15)];
  // The column leaves 12 points free and stops growing at 620: 500 available gives 488, and 700
  // gives 620. In a very narrow window the result can fall to zero or less, so it is raised to at
  // least 1 where the table uses it.
  const float width = std::min(ImGui::GetContentRegionAvail().x - Ui::pt(12), Ui::pt(620));
  // EndTable may be called only when BeginTable returned true, so a refused table leaves at once,
  // before anything is pushed.
  if (!ImGui::BeginTable("page_column", 1, ImGuiTableFlags_SizingFixedFit,
                         ImVec2(std::max(width, 1.0f), 0))) {
    return;
  }
  ImGui::TableSetupColumn("column", ImGuiTableColumnFlags_WidthFixed, std::max(width, 1.0f));
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  // Ids are scoped by page, so that widgets with the same label on two pages don't share ImGui
  // state such as an active text field.
  ImGui::PushID(page.page);
  gui_sized_text(ui, page.title, 15, ui.palette().text);
  if (!page.description.empty())
    gui_sized_text(ui, page.description, 11.5f, ui.palette().text_muted);
  ui.space(8);
  if (model.page == kPagePasswords) {
    // Kiosk mode is read from the saved store, so an edit in the working copy can't lift it. The
    // cards are still drawn below the notice, greyed, as they are when the option is locked.
    const bool kiosk = core::options_get_int(*model.store, OptionId::KioskMode) == 1;
    if (kiosk) kiosk_notice(ui);
    cards_passwords(model, ui, !kiosk && !locked(model, OptionId::SavePasswords));
  } else {
    bool first = true;
    // Numbers the cards drawn, skipping empty slots, to give each its own id scope: several cards
    // repeat labels such as "Host", "User" or "Remove". The gateway card takes the next free
    // number, so it doesn't clash with the proxy card above it.
    int index = 0;
    for (CardFn card_fn : kPageCards[page.page].cards) {
      if (card_fn == nullptr) continue;
      if (!first) ui.space(2);
      first = false;
      ImGui::PushID(index++);
      card_fn(model, ui, actions);
      ImGui::PopID();
    }
    if (model.page == kPageProxies) {
      // Read before the card is drawn, so a new login style changes the rows below it from the
      // next frame on.
      const std::int64_t gateway = core::options_get_int(*model.working, OptionId::FtpProxyType);
      ui.space(2);
      ImGui::PushID(index);
      card_ftp_gateway(model, ui, gateway);
      ImGui::PopID();
    }
  }
  ui.space(8);
  ImGui::PopID();
  ImGui::EndTable();
}

// Draws the filter box and, below it, the pages that match. Filtering affects only the list:
// model.page changes on a click, so the open page stays open even when the filter hides its entry.
void settings_page_list_panel(SettingsModel& model, Ui& ui) {
  const ThemePalette& p = ui.palette();
  // The filter box.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, im_color4(p.input_bg));
  ImGui::PushStyleColor(ImGuiCol_Border, im_color4(p.border));
  // The text field's own background is made transparent, so that field and search icon look like
  // one box, drawn by the child window around them.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, Ui::pt(5));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, Ui::pt(1));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Ui::pt(7), Ui::pt(2)));
  ImGui::BeginChild("settings_filter_box", ImVec2(0, ImGui::GetFrameHeight() + Ui::pt(4)), true,
                    ImGuiWindowFlags_NoScrollbar);
  const float icon = Ui::pt(12);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float row_h = ImGui::GetFrameHeight();
  // Holds the icon's place at full row height; the icon itself is then painted centred in it, and
  // the field continues on the same line.
  ImGui::Dummy(ImVec2(icon, row_h));
  gui_paint_icon(ImGui::GetWindowDrawList(), IconKind::Search,
                 Rect{{at.x, at.y + (row_h - icon) / 2}, {at.x + icon, at.y + (row_h + icon) / 2}},
                 p.text_muted);
  ImGui::SameLine();
  // Focus goes to the filter once, and the flag in the model remembers it. Asking on each frame
  // would pull the keyboard away from the other fields. While the panel is disabled the request is
  // left for later.
  const bool focus = !model.filter_focus_requested && ui.enabled();
  if (focus) {
    ImGui::SetKeyboardFocusHere();
    model.filter_focus_requested = true;
  }
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##filter", "Filter", &model.page_filter);
  ui.record_last("Filter", WidgetRole::TextField, ImGui::IsItemActive());
  // EndChild is due whatever BeginChild returned. The styles are popped only after it, and the
  // counts must match the three colours and three variables pushed above.
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(3);
  ui.space(6);
  // The page list.
  ImGui::BeginChild("pages");
  std::string_view last_group;
  const std::vector<std::uint8_t> listed = settings_pages_listed(model.page_filter);
  for (const std::uint8_t number : listed) {
    const SettingsPage& page = settings_pages()[number];
    // A heading is drawn when the group differs from that of the page before it, so pages of one
    // group must be adjacent in the list or the heading would repeat. A group whose pages are all
    // filtered out gets none.
    if (page.group != last_group) {
      ui.space(8);
      ImGui::Indent(Ui::pt(8));
      gui_hint_text(ui, page.group);
      ImGui::Unindent(Ui::pt(8));
      ui.space(1);
      last_group = page.group;
    }
    // Selection is by page number, and the click counts only while the panel is enabled, so the
    // list can't switch pages behind a window that has disabled it.
    if (gui_nav_item(ui, static_cast<IconKind>(page.icon), page.title, page.page == model.page) &&
        ui.enabled()) {
      model.page = page.page;
    }
  }
  if (listed.empty()) {
    ui.space(8);
    gui_sized_text(ui, "Nothing matches", 12, p.text_muted);
  }
  ImGui::EndChild();
}

}  // namespace quillon::gui
