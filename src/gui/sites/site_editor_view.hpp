#pragma once
// Drawing the site editor: the details frame with its page tabs, every section of the pages,
// the service-field rows drawn from the protocol's descriptor, the place section and the
// connection-type picker. Every control writes into the working copy's record at once; the
// frame hands back what the window must do (a message to show, a file dialog to open).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptors.hpp"
#include "core/server.hpp"
#include "gui/dialogs/file_picker.hpp"
#include "gui/sites/site_manager_model.hpp"

namespace quillon::gui {

class Ui;

// Which field a file dialog answers for.
enum class SitePathField : std::uint8_t { KeyFile, LocalDir, PlaceLocalDir };
struct SitePathBrowse {
  SitePathField field = SitePathField::KeyFile;
  FilePickerRequest request;
};

// What the details frame reports for one frame.
struct SiteEditorOutput {
  // What an edit did other than asked (a password sign-in where passwords are not kept became
  // "Ask each time"): a notice the window shows at once.
  std::optional<std::string> notice;
  std::optional<SitePathBrowse> browse;
};

// What the "Service" picker keeps between frames, in the window's view-state store: the search
// (the same for every site, kept when the list closes), the documentation capture's preset, and
// the entry the arrow keys stand on (a position among the listed entries) with the search it was
// found for.
struct ProtocolPickerState {
  std::optional<std::string> search;
  std::optional<std::string> capture_preset;
  std::size_t highlight = 0;
  std::string highlight_search;
};

// The frame below the header: the place section for a place, else the page tabs and the
// current page; then the typed fields are applied to the record.
SiteEditorOutput site_details_frame(Ui& ui, ProtocolPickerState& picker, bool editable,
                                    const SiteSelection& selection, core::Site& site,
                                    SiteEditorBuffer& buffer, std::int64_t& page,
                                    bool passwords_kept);
// One page's sections.
void site_editor_page(Ui& ui, ProtocolPickerState& picker, std::int64_t page, SiteEditorOutput& out,
                      core::Site& site, SiteEditorBuffer& buffer, bool passwords_kept);

// A section of service fields: the fields that are not advanced, then "MORE OPTIONS" (closed
// at first) with the advanced ones; the derive hook runs for every change. Nothing for an
// empty list.
struct SiteFieldChange {
  std::string key;
  std::string value;
};
void site_extra_settings_section(Ui& ui, core::Site& site, std::string_view title,
                                 std::string_view description,
                                 std::span<const core::SiteField> fields,
                                 std::string_view advanced_id);
void site_manager_extra_setting_row(std::vector<SiteFieldChange>& changes, Ui& ui, core::Site& site,
                                    const core::SiteField& field);

// The label-column text rows of the site editor.
bool gui_form_text_row(Ui& ui, std::string_view label, std::string& text);
bool gui_form_password_row(Ui& ui, std::string_view label, std::string& text);
// A help line under a row, starting where the controls start.
void site_editor_hint(Ui& ui, std::string_view text);

// The "Service" row: the drop-down of connection types with its search; the new id when the
// user picked another type.
std::optional<core::Protocol> site_editor_protocol_picker(Ui& ui, ProtocolPickerState& picker,
                                                          std::string_view label,
                                                          core::Protocol current);
// Documentation capture: while set, the picker opens with this search text.
void site_manager_set_selection_hint(ProtocolPickerState& picker, std::optional<std::string> text);

}  // namespace quillon::gui
