// Files opened for editing: command splitting, the program choice, starting it, the entry list
// and the private folder of working copies.
#include "queue/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "recording_launcher.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::queue {
namespace {

namespace fs = std::filesystem;
using core::OptionId;
using testing::RecordingLauncher;

using Words = std::vector<std::string>;

TEST(SplitCommandLine, Words) {
  const std::pair<std::string, Words> cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"x\"\"y\"", {"x\"y"}},
      {"\"\"", {""}},
      {"  a\t\t b  ", {"a", "b"}},
      {"", {}},
      {" \t ", {}},
      {"C:\\Program\\ x\\\"", {"C:\\Program\\", "x\\"}},  // backslashes are plain
      {"a\"\"b", {"ab"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
      {"\"open", {"open"}},  // an unclosed quote runs to the end
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(split_command_line(text), words) << text;
}

struct ProgramChoice : ::testing::Test {
  core::OptionsPtr options = core::options_store_new();
  void set(OptionId id, std::string_view value) { core::options_set_string(*options, id, value); }
  std::expected<std::optional<std::string>, std::string> choose(std::string_view path) {
    return choose_open_program(*options, path);
  }
  // The chosen program (none: the desktop's default); a refusal fails the test.
  std::optional<std::string> program_for(std::string_view path) {
    auto chosen = choose(path);
    if (!chosen) {
      ADD_FAILURE() << path << ": " << chosen.error();
      return "<refused>";
    }
    return *chosen;
  }
};

TEST_F(ProgramChoice, AlwaysUseTheDefaultEditorWhenOneIsSet) {
  set(OptionId::AlwaysUseDefaultEditor, "1");
  set(OptionId::DefaultEditor, "my-editor --wait");
  set(OptionId::CustomFileAssociations, "txt other");
  EXPECT_EQ(program_for("/a/b.txt"), std::optional<std::string>("my-editor --wait"));
  // A blank editor: the associations are consulted as if the option were off.
  set(OptionId::DefaultEditor, "  ");
  EXPECT_EQ(program_for("/a/b.txt"), std::optional<std::string>("other"));
}

TEST_F(ProgramChoice, Associations) {
  set(OptionId::InheritSystemAssociations, "0");
  set(OptionId::CustomFileAssociations,
      "txt\n"                        // no command: skipped
      "  ..TXT   kate  --new  \r\n"  // dots before the key and surrounding blanks go
      "txt second\n"
      "md\xc2\xa0typora\n"  // a no-break space ends the key too
      ". nano\n"
      "gz zcat %f\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/x/notes.Txt", "kate  --new"}, {"/x/readme.md", "typora"}, {"/x/README", "nano"},
      {"/x/.bashrc", "nano"},          {"/x/file.", "nano"},       {"c:\\x\\a.gz", "zcat %f"},
      {"/x.d/plain", "nano"},
  };
  for (const auto& [path, command] : cases) {
    EXPECT_EQ(program_for(path), std::optional<std::string>(command)) << path;
  }
}

TEST_F(ProgramChoice, FallBackToTheSystemThenTheEditorThenFail) {
  set(OptionId::CustomFileAssociations, "txt ed");
  EXPECT_EQ(program_for("/a.pdf"), std::optional<std::string>());  // inherited: the default program
  set(OptionId::InheritSystemAssociations, "0");
  set(OptionId::DefaultEditor, "vi");
  EXPECT_EQ(program_for("/a.pdf"), std::optional<std::string>("vi"));
  set(OptionId::DefaultEditor, "");
  EXPECT_EQ(choose("/a.pdf").error(), "No program is set up to open files of this type.");
}

TEST(OpenWithProgram, ArgumentLists) {
  RecordingLauncher launcher;
  const std::string path = "/tmp/my file.txt";
  ASSERT_TRUE(open_with_program(launcher, "editor --file=%f -x", path));
  ASSERT_TRUE(open_with_program(launcher, "editor", path));
  ASSERT_TRUE(open_with_program(launcher, "\"/opt/My Editor/run\" %f%f", path));
  ASSERT_TRUE(open_with_program(launcher, " \t", path));
  const std::vector<Words> expected = {
      {"editor", "--file=/tmp/my file.txt", "-x"},
      {"editor", "/tmp/my file.txt"},
      {"/opt/My Editor/run", "/tmp/my file.txt/tmp/my file.txt"},
      {"xdg-open", "/tmp/my file.txt"},
  };
  EXPECT_EQ(launcher.started, expected);
  // A path that itself holds "%f" is not expanded again.
  ASSERT_TRUE(open_with_program(launcher, "e %f", "/a%fb"));
  EXPECT_EQ(launcher.started.back(), (Words{"e", "/a%fb"}));

  launcher.start_error = "No such file or directory";
  EXPECT_EQ(open_with_program(launcher, "editor -n", path).error(),
            "Could not run editor: No such file or directory");
  EXPECT_EQ(open_with_program(launcher, "", path).error(),
            "Could not open /tmp/my file.txt: No such file or directory");
}

struct EditList : ::testing::Test {
  test::TempDir dir;
  test::EnvGuard tmpdir{"TMPDIR", dir.path().c_str()};
  RecordingLauncher launcher;
  core::OptionsPtr options = core::options_store_new();
  EditedFiles edits = edited_files_new(options, launcher);
};

TEST_F(EditList, OpeningRegistersOnceAndRemovingDeletesOnlyWorkingCopies) {
  const fs::path local = dir / "local.txt";
  test::write_file(local, "12345");
  auto first = edit_open_file(edits, local.string(), std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(launcher.started.back(), (Words{"xdg-open", local.string()}));
  const EditEntry& entry = edits.entries.back();
  EXPECT_EQ(entry.size, 5u);
  EXPECT_TRUE(entry.modified);
  EXPECT_FALSE(entry.program);
  EXPECT_FALSE(entry.remote);
  EXPECT_EQ(entry.state, kEditStateEditing);

  std::string other_spelling = local.string();
  std::replace(other_spelling.begin(), other_spelling.end(), '/', '\\');
  for (const std::string& again : {local.string(), other_spelling, "/" + local.string()}) {
    EXPECT_EQ(edit_open_file(edits, again, "vi").error(), "This file is already open for editing")
        << again;
  }
  EXPECT_EQ(launcher.started.size(), 1u);

  // A given program is used as it is; a file without metadata has neither size nor time.
  auto second = edit_open_file(edits, (dir / "missing.txt").string(), "vi -R");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2u);
  EXPECT_EQ(edits.entries.back().program, std::optional<std::string>("vi -R"));
  EXPECT_FALSE(edits.entries.back().size);
  EXPECT_FALSE(edits.entries.back().modified);

  // A program that cannot be started registers nothing.
  launcher.start_error = "Permission denied";
  EXPECT_EQ(edit_open_file(edits, (dir / "third.txt").string(), "ed").error(),
            "Could not run ed: Permission denied");
  EXPECT_EQ(edits.entries.size(), 2u);
  // Nor does a file no program is set up for.
  core::options_set_string(*options, OptionId::InheritSystemAssociations, "0");
  EXPECT_EQ(edit_open_file(edits, (dir / "fourth.bin").string(), std::nullopt).error(),
            "No program is set up to open files of this type.");

  EXPECT_EQ(edit_entry_remove(edits, 99).error(), "Unknown edit entry");
  ASSERT_TRUE(edit_entry_remove(edits, 1));
  EXPECT_TRUE(fs::exists(local));  // a local file is never deleted
  ASSERT_EQ(edits.entries.size(), 1u);
  EXPECT_EQ(edits.entries[0].id, 2u);
}

TEST_F(EditList, WorkingCopiesOfRemoteFiles) {
  const std::string name = edits.temp_dir.filename().string();
  EXPECT_EQ(edits.temp_dir.parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(name, std::regex("quillon-edit-[0-9a-f]{16}"))) << name;
  EXPECT_FALSE(fs::exists(edits.temp_dir));  // made only when first needed

  auto copy = edit_remote_copy_path(edits, "notes.txt");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, edits.temp_dir / "notes.txt");
  struct stat st {};
  ASSERT_EQ(::stat(edits.temp_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    EXPECT_FALSE(edit_remote_copy_path(edits, bad)) << bad;
  }
  EXPECT_EQ(edit_remote_copy_path(edits, "..").error(),
            "The file name \"..\" can't be used on this computer.");

  // The entry of a remote file takes its working copy with it.
  test::write_file(*copy, "text");
  EditEntry entry;
  entry.id = 5;
  entry.local_path = copy->string();
  entry.remote = EditRemote{};
  edits.entries.push_back(entry);
  ASSERT_TRUE(edit_entry_remove(edits, 5));
  EXPECT_FALSE(fs::exists(*copy));
  // A copy that is already gone is no failure; one that cannot be deleted is.
  edits.entries.push_back(entry);
  ASSERT_TRUE(edit_entry_remove(edits, 5));
  fs::create_directories(*copy / "inside");
  edits.entries.push_back(entry);
  const auto failed = edit_entry_remove(edits, 5);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not delete " + copy->string() + ": "))
      << failed.error();
  EXPECT_TRUE(edits.entries.empty());
}

TEST_F(EditList, AFolderPlacedBySomeoneElseIsNeverUsed) {
  const fs::path planted = edits.temp_dir;
  fs::create_directory(planted);
  fs::permissions(planted, fs::perms::owner_all | fs::perms::others_all);
  auto first = edit_temp_dir_ensure(edits);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, planted);

  // A symbolic link to a private folder is refused as well.
  const fs::path target = dir / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms::owner_all);
  const fs::path link = dir / "quillon-edit-link";
  fs::create_directory_symlink(target, link);
  edits.temp_dir = link;
  auto second = edit_temp_dir_ensure(edits);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, link);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(*second)));
}

}  // namespace
}  // namespace quillon::queue
