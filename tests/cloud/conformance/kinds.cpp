// The cases about what a name holds (kinds.hpp).
#include "kinds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/server_path.hpp"
#include "engine/cloud/sentences.hpp"

namespace quillon::engine::cloud::conformance {

namespace {

using ::testing::Contains;

Segments with(Segments base, const std::string& name) {
  base.push_back(name);
  return base;
}

bool excused(const AdapterEntry& entry, Case c) {
  return std::any_of(entry.not_applicable.begin(), entry.not_applicable.end(),
                     [c](const auto& item) { return item.first == c; });
}

// Whether an error line since `mark` names `name`.
bool error_names(RowOps& row, std::size_t mark, const std::string& name) {
  return row.any_error_since(
      mark, [&](std::string_view line) { return line.find(name) != std::string_view::npos; });
}

}  // namespace

void only_hidden_children(RowOps& row) {
  Adapter& adapter = row.adapter();
  const Segments home = adapter.folder_home();
  const Segments box = with(home, "box");
  // The names the service's own rows show the listing drops (or shows under a name of its own).
  std::vector<std::string> hidden;
  if (!excused(row.entry(), Case::DotDotName)) hidden.push_back("..");
  if (!excused(row.entry(), Case::SlashInName)) hidden.push_back("a/b");
  ASSERT_FALSE(hidden.empty()) << "no hidden name applies: write the case as not applicable";
  adapter.add_folder(home, "box");
  for (const auto& name : hidden) {
    adapter.add_folder(box, name);
    adapter.add_file(with(box, name), "kept.txt", "kept " + name);
  }
  ASSERT_EQ(row.connect(), CommandResult::Ok) << row.log_dump();
  // As the user sees it first: the folder, and in it nothing (or the service's own names).
  EXPECT_TRUE(row.list(home)) << row.log_dump();
  EXPECT_TRUE(row.list(box)) << row.log_dump();
  const std::size_t mark = row.drain();
  EXPECT_NE(row.rmdir(home, "box"), CommandResult::Ok) << "a folder holding items was removed";
  core::ServerPath folder = core::server_path_root(core::ServerType::Unix);
  folder.segments = box;
  EXPECT_TRUE(row.any_error_since(mark, nullptr)) << "no sentence says why" << row.log_dump();
  // Where the refusal is the layer's (the server's own reason is the others'), it is in the
  // service's words of sentences.hpp, never in another service's.
  const Shown shown{.path = core::server_path_display(folder)};
  const std::string refusal = cloud_sentence(row.entry().protocol, Sentence::FolderNotEmpty, shown);
  std::set<std::string> others{cloud_sentence(core::kProtocolUnknown, Sentence::FolderNotEmpty)};
  for (const OwnSentence& own : kOwnSentences) {
    if (own.meaning == Sentence::FolderNotEmpty) {
      others.insert(cloud_sentence(own.protocol, Sentence::FolderNotEmpty, shown));
    }
  }
  others.erase(refusal);
  EXPECT_FALSE(row.any_error_since(
      mark, [&](std::string_view line) { return others.contains(std::string(line)); }))
      << "not \"" << refusal << "\"" << row.log_dump();
  for (const auto& name : hidden) {
    EXPECT_EQ(adapter.bytes_of(with(box, name), "kept.txt"), "kept " + name)
        << "the folder " << name << " went with the folder" << row.log_dump();
  }
}

void other_kind_at_name(RowOps& row) {
  Adapter& adapter = row.adapter();
  const Segments home = adapter.folder_home();
  const Segments taken = with(home, "taken");
  const Segments dir = with(home, "dir");
  adapter.add_folder(home, "taken");
  adapter.add_file(taken, "inside.txt", "inside");
  adapter.add_file(home, "plain", "plain bytes");
  adapter.add_folder(home, "dir");
  adapter.add_file(dir, "in-dir.txt", "in dir");
  adapter.add_file(home, "a.txt", "alpha");
  ASSERT_EQ(row.connect(), CommandResult::Ok) << row.log_dump();
  EXPECT_TRUE(row.list(home)) << row.log_dump();
  const auto folder_kept = [&] {
    EXPECT_EQ(adapter.bytes_of(taken, "inside.txt"), "inside") << "the folder was replaced";
  };
  const auto file_kept = [&] {
    EXPECT_EQ(adapter.bytes_of(home, "plain"), "plain bytes") << "the file was replaced";
  };

  {
    SCOPED_TRACE("an upload onto a folder's name");
    const std::size_t mark = row.drain();
    EXPECT_NE(row.upload(home, "taken", "uploaded", false), CommandResult::Ok);
    EXPECT_TRUE(error_names(row, mark, "taken")) << "no sentence names it" << row.log_dump();
    folder_kept();
    EXPECT_NE(adapter.bytes_of(home, "taken"), "uploaded") << "a file stands beside the folder";
  }
  for (const Segments& made : {with(home, "plain"), with(with(home, "plain"), "below")}) {
    SCOPED_TRACE("a mkdir onto a file's name, " + std::to_string(made.size() - home.size()) +
                 " level(s)");
    const std::size_t mark = row.drain();
    EXPECT_NE(row.mkdir(made), CommandResult::Ok);
    EXPECT_TRUE(error_names(row, mark, "plain")) << "no sentence names it" << row.log_dump();
    file_kept();
  }
  // A service that can't rename says so in its RenameOntoExisting's reason.
  if (excused(row.entry(), Case::RenameOntoExisting)) return;
  // Each item renamed onto the other kind's name; both stay as they were.
  const struct {
    const char* what;
    std::string from;
    std::string to;
    Segments kept_in;
    std::string kept;
    std::string bytes;
  } renames[] = {
      {"a file renamed onto a folder's name", "a.txt", "taken", home, "a.txt", "alpha"},
      {"a folder renamed onto a file's name", "dir", "plain", dir, "in-dir.txt", "in dir"},
  };
  for (const auto& r : renames) {
    SCOPED_TRACE(r.what);
    const std::size_t mark = row.drain();
    EXPECT_NE(row.rename(home, r.from, home, r.to), CommandResult::Ok);
    EXPECT_TRUE(error_names(row, mark, r.to)) << "no sentence names it" << row.log_dump();
    folder_kept();
    file_kept();
    EXPECT_EQ(adapter.bytes_of(r.kept_in, r.kept), r.bytes);
  }
}

void remove_other_kind(RowOps& row) {
  Adapter& adapter = row.adapter();
  const Segments home = adapter.home();
  const Segments folders = adapter.folder_home();
  const Segments taken = with(folders, "taken");
  adapter.add_folder(folders, "taken");
  adapter.add_file(taken, "inside.txt", "inside");
  adapter.add_folder(folders, "hollow");
  adapter.add_file(home, "plain", "plain bytes");
  ASSERT_EQ(row.connect(), CommandResult::Ok) << row.log_dump();
  // As the user sees them, one listing older than what stands at the names now.
  EXPECT_TRUE(row.list(folders)) << row.log_dump();
  if (home != folders) {
    EXPECT_TRUE(row.list(home)) << row.log_dump();
  }

  // A folder that holds a file, and an empty one, which a server that removes only empty
  // folders would take.
  const std::vector<std::string> held = adapter.names_in(folders);
  for (const std::string name : {"taken", "hollow"}) {
    SCOPED_TRACE("a delete of the folder " + name);
    const std::size_t mark = row.drain();
    EXPECT_NE(row.remove(folders, {name}), CommandResult::Ok);
    EXPECT_TRUE(row.any_error_since(mark, nullptr)) << "no sentence says why" << row.log_dump();
    EXPECT_EQ(adapter.names_in(folders), held) << "the folder went";
  }
  EXPECT_EQ(adapter.bytes_of(taken, "inside.txt"), "inside") << "the folder's file went";
  {
    SCOPED_TRACE("an rmdir of the file plain");
    const std::size_t mark = row.drain();
    EXPECT_NE(row.rmdir(home, "plain"), CommandResult::Ok);
    EXPECT_TRUE(row.any_error_since(mark, nullptr)) << "no sentence says why" << row.log_dump();
    EXPECT_EQ(adapter.bytes_of(home, "plain"), "plain bytes") << "the file went";
  }
}

void below_a_file(RowOps& row) {
  Adapter& adapter = row.adapter();
  const Segments home = adapter.folder_home();
  const Segments plain = with(home, "plain");
  adapter.add_file(home, "plain", "plain bytes");
  ASSERT_EQ(row.connect(), CommandResult::Ok) << row.log_dump();
  EXPECT_TRUE(row.list(home)) << row.log_dump();
  // Nothing stands below the file afterwards or beside it, and the file is as it was.
  const std::vector<std::string> held = adapter.names_in(home);
  const auto kept = [&] {
    EXPECT_EQ(adapter.bytes_of(home, "plain"), "plain bytes") << "the file was replaced";
    EXPECT_EQ(adapter.names_in(home), held) << "an item stands beside the file";
    EXPECT_EQ(adapter.names_in(plain), std::vector<std::string>{}) << "an item went below it";
  };
  const struct {
    const char* what;
    Segments folder;
    bool make_dirs;
  } uploads[] = {
      {"an upload into the file", plain, false},
      {"an upload into the file, its folder asked for", plain, true},
      {"an upload two levels below the file, its folders asked for", with(plain, "deeper"), true},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.what);
    const std::size_t mark = row.drain();
    EXPECT_NE(row.upload(u.folder, "b.txt", "below", u.make_dirs), CommandResult::Ok);
    // The service's refusal, in its words, beside the upload's closing line.
    EXPECT_TRUE(
        row.any_error_since(mark, [](std::string_view line) { return line != "Transfer failed"; }))
        << "no sentence says why" << row.log_dump();
    kept();
  }
  {
    SCOPED_TRACE("a mkdir two levels below the file");
    const std::size_t mark = row.drain();
    EXPECT_NE(row.mkdir(with(with(plain, "below"), "deeper")), CommandResult::Ok);
    EXPECT_TRUE(error_names(row, mark, "plain")) << "no sentence names it" << row.log_dump();
    kept();
  }
}

}  // namespace quillon::engine::cloud::conformance
