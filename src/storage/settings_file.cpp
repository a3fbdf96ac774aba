#include "storage/settings_file.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "storage/detail/codec.hpp"
#include "storage/login.hpp"
#include "storage/paths.hpp"
#include "storage/sealed_option.hpp"

namespace quillon::storage {

using core::OptionId;

namespace {

constexpr std::string_view kCrypt = "crypt";

bool master_password_set(const core::Options& options) {
  return !core::options_get_string(options, OptionId::MasterPasswordEncryptor).empty();
}

// How a password option is kept: as the site passwords are (option "Save passwords"), none in
// kiosk mode 1 or while "Keep passwords?" is unanswered.
std::int64_t secret_keep_mode(const core::Options& options) {
  if (core::options_get_int(options, OptionId::KioskMode) == 1 ||
      password_choice_pending(options)) {
    return 0;
  }
  return core::options_get_int(options, OptionId::SavePasswords);
}

// A typed password that is to be kept encrypted but cannot be encrypted now.
bool unsealable(const core::Options& options, const LoginStore* lock, OptionId id,
                std::string_view value) {
  return is_secret_option(id) && !value.empty() && !is_sealed_value(value) &&
         secret_keep_mode(options) != 0 && master_password_set(options) &&
         (lock == nullptr || !login_is_unlocked(*lock));
}

// Appends a password option as the way of keeping passwords allows: while a master password is
// set, only encrypted (a typed value under the held key, a sealed one as it was read); without
// one, under "Keep them as plain text" as typed (the form the file has always had); never
// under "Never keep them".
void append_secret_option(XmlElement& settings, std::string_view name, std::string value,
                          const core::Options& options, const LoginStore* lock) {
  const std::int64_t mode = secret_keep_mode(options);
  const bool master = master_password_set(options);
  std::optional<SealedValue> sealed = sealed_value_parse(value);
  if (!sealed && mode == 1 && !master) {
    xml_append_text_child(settings, "Setting", std::move(value))
        .set_attribute("name", std::string(name));
    return;
  }
  if (!sealed && mode != 0 && master && lock != nullptr) {  // a closed lock encrypts nothing
    if (auto item = login_encrypt_text(*lock, value)) {
      sealed = SealedValue{std::move(item->salt), std::move(item->data)};
    }
  }
  detail::wipe(value);
  // Without a master password nothing opens a sealed value any more: it is left out.
  if (!sealed || mode == 0 || !master) return;
  XmlElement& setting = xml_append_text_child(settings, "Setting", std::move(sealed->data));
  setting.set_attribute("name", std::string(name));
  setting.set_attribute("encoding", std::string(kCrypt));
  setting.set_attribute("salt", std::move(sealed->salt));
}

}  // namespace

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
    std::string text = child->text().value_or(std::string());
    const std::string* encoding = child->attribute("encoding");
    if (is_secret_option(id) && encoding != nullptr && *encoding == kCrypt) {
      const std::string* salt = child->attribute("salt");
      text = sealed_value_text(SealedValue{salt != nullptr ? *salt : std::string(),
                                           std::string(core::trim_unicode_whitespace(text))});
    } else if (is_secret_option(id) && is_sealed_value(text)) {
      continue;  // never a password (XML cannot even carry the mark)
    }
    core::options_set_string_owned(options, id, std::move(text));
  }
}

XmlElement settings_write_element(const core::Options& options, const LoginStore* lock) {
  XmlElement settings;
  settings.name = "Settings";
  for (auto& [id, value] : core::options_sorted_values(options)) {
    const core::OptionDef def = core::options_definition(id);
    if (value == def.default_value || core::options_is_locked(options, id)) continue;
    if (is_secret_option(id)) {
      append_secret_option(settings, def.name, std::move(value), options, lock);
      continue;
    }
    XmlElement& setting = xml_append_text_child(settings, "Setting", std::move(value));
    setting.set_attribute("name", std::string(def.name));
  }
  return settings;
}

bool settings_secrets_need_unlock(const core::Options& options, const LoginStore* lock) {
  return std::ranges::any_of(kSecretOptions, [&](OptionId id) {
    return unsealable(options, lock, id, core::options_get_string(options, id));
  });
}

std::expected<void, std::string> settings_save(core::Options& options, const LoginStore* lock) {
  if (kiosk_blocks_writing(options)) return {};
  XmlElement root = xml_new_root();
  root.append_child(settings_write_element(options, lock));
  if (auto saved = xml_save_secret_file(resolve_config_dir() / "settings.xml", root,
                                        secret_forms_in_force(options));
      !saved) {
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
