/*
 * Turns a session into compact JSON text and reads it back, telling a saved session from an
 * ordinary password. Writing joins the members by hand in a fixed order. Reading gathers pointers
 * into six slots from either an object or an array, then runs the same checks on the slots for
 * both shapes. Whatever fails a check gives nullopt, which sign_in takes to mean that the text is
 * a password.
 */
#include "engine/cloud/protondrive/session.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace quillon::engine::cloud::protondrive {

std::string proton_session_text(const Session& session) {
  // nlohmann's objects sort their members; the saved text keeps the table's order.
  auto text = [](const std::string& value) { return json(value).dump(); };
  return "{\"proton_drive_session\":" + std::to_string(session.marker) +
         ",\"uid\":" + text(session.uid) + ",\"access_token\":" + text(session.access_token) +
         ",\"refresh_token\":" + text(session.refresh_token) +
         ",\"salted_key_pass\":" + text(session.salted_key_pass) +
         ",\"client_uid\":" + text(session.client_uid) + "}";
}

std::optional<Session> proton_read_session(std::string_view text) {
  // A member given twice makes the text no saved session: the parser keeps only the last one,
  // so every object's keys are watched as they are read.
  bool repeated = false;
  // One set per open object, so a name used again in a nested object is no repeat:
  // {"uid":"a","x":{"uid":"b"}} passes this check, {"uid":"a","uid":"b"} doesn't.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  // With exceptions off, text that isn't JSON comes back as a discarded value instead of throwing.
  const json value = json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;

  static constexpr const char* kNames[] = {"proton_drive_session", "uid",
                                           "access_token",         "refresh_token",
                                           "salted_key_pass",      "client_uid"};
  std::vector<const json*> fields(6, nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      const auto found = value.find(kNames[i]);
      if (found != value.end()) fields[i] = &*found;
    }
  } else if (value.is_array() && (value.size() == 5 || value.size() == 6)) {
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else {
    return std::nullopt;
  }
  // Only the first five slots are required; a missing client_uid is read as an empty string.
  for (std::size_t i = 0; i < 5; ++i) {
    if (fields[i] == nullptr) return std::nullopt;
  }
  const json& marker = *fields[0];
  // The range is checked before the cast to one byte below, where 257 would become 1 and pass for
  // a valid marker.
  if (!marker.is_number_integer() || marker.get<std::int64_t>() < 0 ||
      marker.get<std::int64_t>() > 255) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < 6; ++i) {
    if (fields[i] != nullptr && !fields[i]->is_string()) return std::nullopt;
  }
  auto text_at = [&](std::size_t i) {
    return fields[i] == nullptr ? std::string() : fields[i]->get<std::string>();
  };
  Session session{static_cast<std::uint8_t>(marker.get<std::int64_t>()),
                  text_at(1),
                  text_at(2),
                  text_at(3),
                  text_at(4),
                  text_at(5)};
  if (session.marker != 1 || session.uid.empty() || session.refresh_token.empty()) {
    return std::nullopt;
  }
  return session;
}

}  // namespace quillon::engine::cloud::protondrive
