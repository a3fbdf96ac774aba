#include "storage/settings_file.hpp"

#include "storage/paths.hpp"

namespace quillon::storage {

using core::OptionId;

std::expected<void, std::string> settings_load(core::Options& options) {
  defaults_apply_to_options(options, defaults_settings_to_ids(defaults_settings_list()));
  std::expected<void, std::string> result;
  auto root = xml_load_file(resolve_config_dir() / "settings.xml");
  if (root) {
    settings_read_element(*root, options);
  } else {
    result = std::unexpected(xml_file_error_into_string(std::move(root.error())));
  }
  core::options_clear_dirty(options);
  return result;
}

void settings_read_element(const XmlElement& root, core::Options& options) {
  const XmlElement* settings = root.first_child("Settings");
  if (settings == nullptr) return;
  for (const XmlElement* child : settings->child_elements()) {
    if (child->name != "Setting") continue;
    const std::string* name = child->attribute("name");
    if (name == nullptr) continue;
    const OptionId id = core::options_id_from_name(*name);
    if (id == OptionId::Invalid) continue;
    core::options_set_string_owned(options, id, child->text().value_or(std::string()));
  }
}

XmlElement settings_write_element(const core::Options& options) {
  XmlElement settings;
  settings.name = "Settings";
  for (auto& [id, value] : core::options_sorted_values(options)) {
    const core::OptionDef def = core::options_definition(id);
    if (value == def.default_value || core::options_is_locked(options, id)) continue;
    XmlElement& setting = xml_append_text_child(settings, "Setting", std::move(value));
    setting.set_attribute("name", std::string(def.name));
  }
  return settings;
}

std::expected<void, std::string> settings_save(core::Options& options) {
  if (kiosk_blocks_writing(options)) return {};
  XmlElement root = xml_new_root();
  root.append_child(settings_write_element(options));
  if (auto saved = xml_save_file(resolve_config_dir() / "settings.xml", root); !saved) {
    return std::unexpected(xml_file_error_into_string(std::move(saved.error())));
  }
  core::options_clear_dirty(options);
  return {};
}

std::expected<LayoutStore, std::string> layout_load() {
  LayoutStore store;
  store.path = resolve_config_dir() / "layout.xml";
  auto root = xml_load_file(store.path);
  if (!root) return std::unexpected(xml_file_error_into_string(std::move(root.error())));
  if (const XmlElement* layout = root->first_child("Layout")) {
    for (const XmlElement* item : layout->children_named("Item")) {
      const std::string* name = item->attribute("name");
      if (name == nullptr) continue;
      store.items.insert_or_assign(*name, item->text().value_or(std::string()));
    }
  }
  return store;
}

std::expected<void, std::string> layout_save(LayoutStore& store, const core::Options& options) {
  // A store without a path stands for a layout.xml that could not be read: that file is kept.
  if (kiosk_blocks_writing(options) || !store.dirty || store.path.empty()) return {};
  XmlElement root = xml_new_root();
  XmlElement& layout = xml_child_element_or_insert(root, "Layout");
  for (const auto& [key, value] : store.items) {
    xml_append_text_child(layout, "Item", value).set_attribute("name", key);
  }
  if (auto saved = xml_save_file(store.path, root); !saved) {
    return std::unexpected(xml_file_error_into_string(std::move(saved.error())));
  }
  store.dirty = false;
  return {};
}

}  // namespace quillon::storage
