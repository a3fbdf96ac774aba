#include "storage/xml.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace quillon::storage {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string load_error_text(const fs::path& path) {
  auto loaded = xml_load_file(path);
  if (loaded) return "loaded";
  return xml_file_error_text(loaded.error());
}

TEST(XmlLoad, MissingBlankAndEmptyFilesGiveANewRoot) {
  TempDir dir;
  write_file(dir / "blank.xml", "\n\n\n");
  write_file(dir / "empty.xml", "");
  write_file(dir / "spaces.xml", " \t\r\n\f ");
  for (const char* name : {"missing.xml", "blank.xml", "empty.xml", "spaces.xml"}) {
    auto root = xml_load_file(dir / name);
    ASSERT_TRUE(root) << name;
    EXPECT_EQ(root->name, "Quillon");
    ASSERT_NE(root->attribute("version"), nullptr);
    EXPECT_EQ(*root->attribute("version"), "1");
    EXPECT_EQ(*root->attribute("platform"), "linux");
    EXPECT_TRUE(root->children.empty());
  }
}

TEST(XmlLoad, RootNamesAndVersions) {
  TempDir dir;
  struct Case {
    const char* content;
    const char* expected;  // "loaded", "load" or "newer"
  };
  const Case cases[] = {
      {"<Quillon3><Settings/></Quillon3>", "loaded"},
      {"<Quillon version=\"1\"/>", "loaded"},
      {"<Quillon version=\"0\"/>", "loaded"},
      {"<Quillon version=\"-5\"/>", "loaded"},
      {"<Quillon version=\"abc\"/>", "loaded"},
      {"<Quillon version=\"\"/>", "loaded"},
      {"<Quillon version=\"1.5\"/>", "loaded"},
      {"<Quillon version=\"99999999999\"/>", "loaded"},
      {"<Quillon version=\"2\"/>", "newer"},
      {"<Quillon version=\" 2 \"/>", "newer"},
      {"<Quillon version=\"+7\"/>", "newer"},
      {"<quillon version=\"1\"/>", "load"},
      {"<Other/>", "load"},
      {"<Quillon><Settings>", "load"},
      {"<Quillon></Other>", "load"},
      {"not xml at all", "load"},
      {"<Quillon/><Quillon/>", "load"},
      {"<Quillon/>trailing", "load"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / "f.xml";
    write_file(path, c.content);
    auto loaded = xml_load_file(path);
    std::string got = loaded                                                    ? "loaded"
                      : loaded.error().kind == XmlFileError::Kind::NewerVersion ? "newer"
                                                                                : "load";
    EXPECT_EQ(got, c.expected) << c.content;
    // The loader never touches the file, also when it refuses it.
    EXPECT_EQ(read_file(path), c.content);
  }
}

TEST(XmlLoad, ErrorTextsNameTheTarget) {
  TempDir dir;
  const fs::path path = dir / "settings.xml";
  write_file(path, "<Quillon version=\"3\"/>");
  EXPECT_EQ(load_error_text(path), path.string() +
                                       " was saved by a newer version of Quillon.\nLoading it "
                                       "with this version could lose data.");
  auto newer = xml_load_file(path);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().version, 3u);

  write_file(path, "<Quillon>");
  EXPECT_EQ(load_error_text(path), "Could not load " + path.string() +
                                       ". Check that the file is readable and not damaged.");
  // A folder where the file should be, and bytes that are not UTF-8.
  fs::create_directory(dir / "folder.xml");
  EXPECT_EQ(load_error_text(dir / "folder.xml").rfind("Could not load ", 0), 0u);
  write_file(dir / "latin1.xml", "<Quillon><Host>caf\xe9</Host></Quillon>");
  EXPECT_EQ(load_error_text(dir / "latin1.xml").rfind("Could not load ", 0), 0u);
  // Absurdly deep nesting is refused rather than followed.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  write_file(dir / "deep.xml", "<Quillon>" + deep);
  EXPECT_EQ(load_error_text(dir / "deep.xml").rfind("Could not load ", 0), 0u);
}

TEST(XmlErrors, SaveMessages) {
  EXPECT_EQ(xml_file_error_text({XmlFileError::Kind::Backup, "/c/sites.xml", 0}),
            "Could not make a backup copy of /c/sites.xml.");
  EXPECT_EQ(xml_file_error_into_string({XmlFileError::Kind::Write, "/c/sites.xml", 0}),
            "Could not write /c/sites.xml.");
}

TEST(XmlSave, RoundTripKeepsNamesAttributesAndTexts) {
  TempDir dir;
  XmlElement root = xml_new_root();
  XmlElement& servers = xml_child_element_or_insert(root, "Servers");
  XmlElement& folder = servers.append_child("Folder");
  folder.set_attribute("expanded", "1");
  folder.append_text("  Work & <play>  ");
  XmlElement& server = folder.append_child("Server");
  xml_append_text_child(server, "Host", " spaced host ");
  xml_append_text_child(server, "Comments", "line one\nline two\r\nquote \" and ' and ]]>");
  xml_append_text_child(server, "Odd", std::string("ctl\x01x\ttab"));
  xml_append_text_child(server, "Empty", "");
  xml_append_text_child(server, "Unicode", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  server.set_attribute("attr", "a\"b<c>&d'e\nf\tg\rh");
  XmlElement& cdata = server.append_child("CData");
  cdata.children.push_back(XmlNode{XmlNodeKind::CData, "x]]>y", {}});

  const fs::path path = dir / "sites.xml";
  ASSERT_TRUE(xml_save_file(path, root));
  auto back = xml_load_file(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Quillon");
  const XmlElement* f = back->first_child("Servers")->first_child("Folder");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*f->attribute("expanded"), "1");
  EXPECT_EQ(xml_element_text(*f), "Work & <play>");
  const XmlElement* s = f->first_child("Server");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(xml_first_child_text(*s, "Host"), " spaced host ");
  EXPECT_EQ(xml_first_child_text(*s, "Comments"), "line one\nline two\r\nquote \" and ' and ]]>");
  EXPECT_EQ(xml_first_child_text(*s, "Odd"), std::string("ctl\x01x\ttab"));
  EXPECT_EQ(xml_first_child_text(*s, "Empty"), "");
  EXPECT_EQ(xml_first_child_int(*s, "Empty"), std::nullopt);
  EXPECT_EQ(xml_first_child_text(*s, "Unicode"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_EQ(*s->attribute("attr"), "a\"b<c>&d'e\nf\tg\rh");
  EXPECT_EQ(xml_first_child_text(*s, "CData"), "x]]>y");
  EXPECT_EQ(xml_first_child_text(*s, "Missing"), std::nullopt);
}

TEST(XmlSave, DeclarationIndentationAndMode) {
  TempDir dir;
  XmlElement root = xml_new_root();
  XmlElement& a = root.append_child("A");
  xml_append_text_child(a, "B", "x");
  const fs::path path = dir / "layout.xml";
  ASSERT_TRUE(xml_save_file(path, root));
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n<Quillon version=\"1\" platform=\"linux\">\n  <A>\n    <B>x</B>\n  </A>\n"
                      "</Quillon>"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Every value reads back to the same bytes, also as the text of an element that holds elements:
// white space alone, bytes that are not UTF-8 (a Linux file name), "%" beside them.
TEST(XmlSave, ValuesRoundTripExactly) {
  TempDir dir;
  const std::string values[] = {
      "\n",
      " ",
      " \t\r\n ",
      "a\n  ",
      "caf\xe9.txt",
      "\xff\xfe/x",
      "100% caf\xe9",
      "%E9",
      "%zz",
      "caf\xc3\xa9",
      "cut \xc3",
      "\xed\xa0\x80",
      "tail \n    \n  ",
      "x]]>y\xc3\x28",
      // XML has no form for a NUL byte, not even a character reference.
      std::string("nul\0inside", 10),
      std::string("\0\xff", 2),
      std::string("\0", 1),
  };
  for (const std::string& value : values) {
    XmlElement root = xml_new_root();
    XmlElement& folder = xml_child_element_or_insert(root, "Servers").append_child("Folder");
    folder.append_text(value);
    XmlElement& server = folder.append_child("Server");
    xml_append_text_child(server, "User", value);
    server.append_child("CData").children.push_back(XmlNode{XmlNodeKind::CData, value, {}});

    const fs::path path = dir / "sites.xml";
    ASSERT_TRUE(xml_save_file(path, root));
    const std::string saved = read_file(path);
    auto back = xml_load_file(path);
    ASSERT_TRUE(back) << saved;
    const XmlElement* f = back->first_child("Servers")->first_child("Folder");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->text(), value) << saved;
    const XmlElement* s = f->first_child("Server");
    ASSERT_NE(s, nullptr) << saved;
    EXPECT_EQ(xml_first_child_text(*s, "User"), value) << saved;
    EXPECT_EQ(xml_first_child_text(*s, "CData"), value) << saved;
    EXPECT_EQ(xml_to_string(*back), saved);  // saving again gives the same text
  }
}

TEST(XmlSave, ElementsBesideTextAreIndentedToo) {
  XmlElement root = xml_new_root();
  XmlElement& folder = xml_child_element_or_insert(root, "Servers").append_child("Folder");
  folder.set_attribute("expanded", "1");
  folder.append_text("Work");
  xml_append_text_child(folder.append_child("Server"), "Host", "h");
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Quillon version=\"1\" platform=\"linux\">\n"
      "  <Servers>\n"
      "    <Folder expanded=\"1\">Work\n"
      "      <Server>\n"
      "        <Host>h</Host>\n"
      "      </Server>\n"
      "    </Folder>\n"
      "  </Servers>\n"
      "</Quillon>\n";
  EXPECT_EQ(xml_to_string(root), expected);

  // A file indented some other way (tabs, four spaces, CR LF) reads as the same tree.
  auto foreign = xml_parse_document(
      "<Quillon version=\"1\" platform=\"linux\">\r\n\t<Servers>\r\n"
      "\t\t<Folder expanded=\"1\">Work\r\n        <Server>\r\n"
      "            <Host>h</Host>\r\n        </Server>\r\n    </Folder>\r\n  </Servers>\r\n"
      "</Quillon>");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(xml_to_string(*foreign), expected);
}

// A declaration inside an element is not kept: the text around it is one text, as the saved
// file reads it again (and so decodes as one when the element's bytes are marked).
TEST(XmlLoad, TextAroundANodeNotKeptIsOneText) {
  auto root =
      xml_parse_document("<Quillon><C bytes=\"percent\">%4<?xml version=\"1.0\"?>1</C></Quillon>");
  ASSERT_TRUE(root);
  const std::string saved = xml_to_string(*root);
  EXPECT_NE(saved.find("<C>A</C>"), std::string::npos) << saved;
  auto again = xml_parse_document(saved);
  ASSERT_TRUE(again);
  EXPECT_EQ(xml_to_string(*again), saved);
}

TEST(XmlLoad, ANonCharacterReferenceIsRefused) {
  EXPECT_FALSE(xml_parse_document("<Quillon><A>&#xD800;</A></Quillon>"));
  EXPECT_FALSE(xml_parse_document("<Quillon a=\"&#xDFFF;\"/>"));
  // A reference to NUL, however it is spelt, would cut the value short, and one beyond U+10FFFF
  // names no character: the file is refused whole, in text and in attributes, also where the
  // number would wrap round to zero.
  for (const char* nul : {"&#0;", "&#00;", "&#x0;", "&#x00000;", "&#4294967296;", "&#x100000000;",
                          "&#x110000;", "&#1114112;"}) {
    const std::string ref = nul;
    EXPECT_FALSE(xml_parse_document("<Quillon><A>" + ref + "B</A></Quillon>")) << ref;
    EXPECT_FALSE(xml_parse_document("<Quillon><A b=\"x" + ref + "y\"/></Quillon>")) << ref;
    EXPECT_FALSE(xml_parse_document("<Quillon version=\"" + ref + "\"/>")) << ref;
  }
  EXPECT_FALSE(
      xml_parse_document("<Quillon3>>!/- cnt value?><A>&#00;\x1c"
                         "B/>ail</A>></Quillon3>"));
}

// References read as they always have: named and numeric ones become their character (control
// characters too, which the writer stores that way), and whatever is no complete reference stays
// as it stands. Comments and CDATA hold no references.
TEST(XmlLoad, ReferencesInTextsAndAttributes) {
  const struct {
    const char* raw;
    const char* value;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&#28;&#x1C;&#x1c;&#9;&#13;&#10;", "\x1c\x1c\x1c\t\r\n"},
      {"&#233;&#x1F600;&#x10FFFF;", "\xc3\xa9\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"&#0065;", "A"},
      {"&#X41;", "&#X41;"},
      {"&#;&#x;", "&#;&#x;"},
      {"&#12a;", "&#12a;"},
      {"&#65", "&#65"},
      {"&amp", "&amp"},
      {"&AMP;&nbsp;", "&AMP;&nbsp;"},
      {"&#&#65;", "&#A"},
      {"&amp;#0;", "&#0;"},
      {"a & b", "a & b"},
  };
  for (const auto& c : cases) {
    const std::string raw = c.raw;
    auto text = xml_parse_document("<Quillon><A>" + raw + "</A></Quillon>");
    ASSERT_TRUE(text) << raw;
    EXPECT_EQ(xml_first_child_text(*text, "A"), c.value) << raw;
    auto attribute = xml_parse_document("<Quillon><A b=\"" + raw + "\"/></Quillon>");
    ASSERT_TRUE(attribute) << raw;
    EXPECT_EQ(*attribute->first_child("A")->attribute("b"), c.value) << raw;
  }
  auto kept = xml_parse_document("<Quillon><!--&#0;--><A><![CDATA[&#0;&amp;]]></A></Quillon>");
  ASSERT_TRUE(kept);
  EXPECT_EQ(xml_first_child_text(*kept, "A"), "&#0;&amp;");
  EXPECT_EQ(kept->children.front().text, "&#0;");
  EXPECT_EQ(xml_parse_document("<Quillon version=\"&#50;\"/>").error().kind,
            XmlFileError::Kind::NewerVersion);
}

// A blank or damaged file beside a good backup: the backup is loaded, the notice says so, and the
// next save keeps that backup.
TEST(XmlLoad, BlankOrDamagedFilePassedOverForItsBackup) {
  const std::string good = "<Quillon><Servers><Server><Host>h</Host></Server></Servers></Quillon>";
  struct Case {
    std::string content;
    bool damaged;
  };
  const Case cases[] = {
      {"", false},
      {"\n \n", false},
      {"<Quillon><Servers>", true},
      {"<Quillon><Servers><Server><Host>a&#0;b</Host></Server></Servers></Quillon>", true}};
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir / "sites.xml";
    const fs::path backup = dir / "sites.xml.bak";
    write_file(path, c.content);
    write_file(backup, good);
    auto loaded = xml_load_file_or_backup(path);
    ASSERT_TRUE(loaded) << c.content;
    ASSERT_NE(loaded->root.first_child("Servers"), nullptr) << c.content;
    const std::string first_line = c.damaged
                                       ? "Could not load " + path.string() +
                                             ". Check that the file is readable and not damaged.\n"
                                       : path.string() + " is empty.\n";
    EXPECT_EQ(loaded->notice,
              first_line + "Its backup copy " + backup.string() + " was loaded instead.");

    ASSERT_TRUE(xml_save_file(path, loaded->root));
    EXPECT_EQ(read_file(backup), good) << c.content;
    ASSERT_TRUE(xml_save_file(path, loaded->root));  // later saves rotate as usual
    EXPECT_NE(read_file(backup), good);
    EXPECT_NE(xml_load_file(backup)->first_child("Servers"), nullptr);
  }

  // Without a usable backup nothing changes: a blank file is a new root, a damaged one an error.
  TempDir dir;
  write_file(dir / "blank.xml", "");
  write_file(dir / "blank.xml.bak", " \n");
  auto blank = xml_load_file_or_backup(dir / "blank.xml");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->root.children.empty());
  EXPECT_FALSE(blank->notice);
  write_file(dir / "damaged.xml", "<Quillon>");
  write_file(dir / "damaged.xml.bak", "<Quillon");
  EXPECT_FALSE(xml_load_file_or_backup(dir / "damaged.xml"));
  write_file(dir / "newer.xml", "<Quillon version=\"2\"/>");
  write_file(dir / "newer.xml.bak", good);
  EXPECT_FALSE(xml_load_file_or_backup(dir / "newer.xml"));
}

TEST(XmlSave, BackupRotationAndNoTildeLeft) {
  TempDir dir;
  const fs::path path = dir / "settings.xml";
  XmlElement first = xml_new_root();
  first.append_child("First");
  XmlElement second = xml_new_root();
  second.append_child("Second");
  XmlElement third = xml_new_root();
  third.append_child("Third");

  ASSERT_TRUE(xml_save_file(path, first));
  EXPECT_FALSE(fs::exists(dir / "settings.xml.bak"));  // a first save makes no backup
  ASSERT_TRUE(xml_save_file(path, second));
  EXPECT_NE(read_file(dir / "settings.xml.bak").find("<First"), std::string::npos);
  EXPECT_NE(read_file(path).find("<Second"), std::string::npos);
  ASSERT_TRUE(xml_save_file(path, third));
  EXPECT_NE(read_file(dir / "settings.xml.bak").find("<Second"), std::string::npos);
  EXPECT_NE(read_file(path).find("<Third"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "settings.xml~"));
}

TEST(XmlSave, FirstSaveLeavesAnOldBackupAlone) {
  TempDir dir;
  write_file(dir / "queue.xml.bak", "old backup");
  ASSERT_TRUE(xml_save_file(dir / "queue.xml", xml_new_root()));
  EXPECT_EQ(read_file(dir / "queue.xml.bak"), "old backup");
}

TEST(XmlSave, TildeFileThatCannotBeCreatedKeepsFileAndBackup) {
  TempDir dir;
  const fs::path path = dir / "sites.xml";
  write_file(path, "<Quillon><Current/></Quillon>");
  write_file(dir / "sites.xml.bak", "<Quillon><Previous/></Quillon>");
  fs::create_directory(dir / "sites.xml~");
  write_file(dir / "sites.xml~" / "keep", "x");

  auto saved = xml_save_file(path, xml_new_root());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, XmlFileError::Kind::Write);
  EXPECT_EQ(xml_file_error_text(saved.error()), "Could not write " + path.string() + ".");
  EXPECT_EQ(read_file(path), "<Quillon><Current/></Quillon>");
  EXPECT_EQ(read_file(dir / "sites.xml.bak"), "<Quillon><Previous/></Quillon>");
  EXPECT_TRUE(fs::is_directory(dir / "sites.xml~"));
}

// Whoever saves a file that keeps secrets, the copies beside it keep none in a form the forms
// in force do not allow: the backup becomes the new content, a damaged file set aside loses
// those secrets only.
TEST(XmlSave, CopiesBesideASecretFileFollowTheFormsInForce) {
  const std::string readable =
      "<Quillon><Servers><Server><Host>h</Host><Pass encoding=\"base64\">c2VrcmV0</Pass>"
      "</Server></Servers></Quillon>";
  const std::string sealed_old =
      "<Quillon><Servers><Server><Host>h</Host><Pass encoding=\"crypt\" salt=\"OLD\">AAAA"
      "</Pass></Server></Servers></Quillon>";
  const std::string sealed_new =
      "<Quillon><Servers><Server><Host>h</Host><Pass encoding=\"crypt\" salt=\"NEW\">BBBB"
      "</Pass></Server></Servers></Quillon>";
  const std::string none = "<Quillon><Servers><Server><Host>h</Host></Server></Servers></Quillon>";
  const std::string proxy_clear =
      "<Quillon><Settings><Setting name=\"Proxy password\">typed</Setting></Settings></Quillon>";
  const std::string verifier_old =
      "<Quillon><Settings><Setting name=\"Master password encryptor\">OLD:v</Setting>"
      "</Settings></Quillon>";
  const SecretForms kept_readable = {"readable"};
  const SecretForms kept_new = {"sealed:NEW"};
  const SecretForms kept_none = {};
  struct Case {
    std::string before;
    std::string after;
    SecretForms kept;
    bool backup_is_previous;  // else the backup is the new content
  };
  const std::vector<Case> cases = {
      {readable, sealed_new, kept_new, false}, {sealed_old, sealed_new, kept_new, false},
      {readable, none, kept_none, false},      {sealed_old, readable, kept_readable, false},
      {proxy_clear, none, kept_new, false},    {verifier_old, none, kept_new, false},
      {readable, none, kept_readable, true},   {none, sealed_new, kept_new, true},
      {sealed_new, none, kept_new, true},
  };
  const auto parsed = [](const std::string& text) { return *xml_parse_document(text); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " -> " + c.after);
    TempDir dir;
    const fs::path path = dir / "sites.xml";
    ASSERT_TRUE(xml_save_secret_file(path, parsed(c.before), c.kept));
    const std::string before = read_file(path);
    ASSERT_TRUE(xml_save_secret_file(path, parsed(c.after), c.kept));
    EXPECT_EQ(read_file(path), xml_to_string(parsed(c.after)));
    EXPECT_EQ(read_file(dir / "sites.xml.bak"), c.backup_is_previous ? before : read_file(path));
  }

  // A damaged file set aside keeps everything but the secrets the forms in force do not allow.
  TempDir dir;
  const fs::path path = dir / "sites.xml";
  const std::string damaged =
      "<Quillon><Servers><Server><Host>kept.example</Host><Pass encoding=\"base64\">c2VrcmV0"
      "</Pass><Parameter name=\"secret_key\" encoding=\"crypt\" salt=\"NEW\">CCCC</Parameter>"
      "<Server><Host>cut";
  write_file(path, damaged);
  ASSERT_FALSE(xml_load_file(path));
  ASSERT_TRUE(xml_save_secret_file(path, parsed(sealed_new), kept_new));
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable"),
            "<Quillon><Servers><Server><Host>kept.example</Host><Pass encoding=\"base64\">"
            "</Pass><Parameter name=\"secret_key\" encoding=\"crypt\" salt=\"NEW\">CCCC"
            "</Parameter><Server><Host>cut");
  // The same file again, now that nothing may be kept: written already, its copy still follows.
  ASSERT_TRUE(xml_save_secret_file(path, parsed(sealed_new), kept_none));
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable").find("CCCC"), std::string::npos);
  EXPECT_NE(read_file(dir / "sites.xml.unreadable").find("kept.example"), std::string::npos);
}

// A secret file that cannot be written stays as it was (the error names it), but its copies
// still follow the forms in force: the backup becomes the new content, a damaged file set aside
// loses those secrets, and no temporary file is left.
TEST(XmlSave, ASecretFileThatCannotBeWrittenLeavesNoCopyInAFormGivenUp) {
  const std::string old_file =
      "<Quillon><Servers><Server><Host>h</Host><Pass encoding=\"crypt\" salt=\"OLD\">AAAA"
      "</Pass></Server></Servers></Quillon>";
  const std::string old_backup =
      "<Quillon><Servers><Server><Host>h</Host><Pass encoding=\"crypt\" salt=\"OLD\">ZZZZ"
      "</Pass></Server></Servers></Quillon>";
  const std::string damaged =
      "<Quillon><Servers><Server><Host>kept.example</Host><Pass encoding=\"crypt\" "
      "salt=\"OLD\">YYYY</Pass><Server><Host>cut";
  const XmlElement resealed = *xml_parse_document(
      "<Quillon><Servers><Server><Host>h</Host><Pass encoding=\"crypt\" salt=\"NEW\">BBBB"
      "</Pass></Server></Servers></Quillon>");
  TempDir dir;
  const fs::path path = dir / "sites.xml";
  write_file(path, damaged);
  ASSERT_FALSE(xml_load_file(path));  // set aside at the next save
  write_file(dir / "sites.xml.bak", old_backup);
  // The first save sets the damaged file aside and writes; then the file cannot be written.
  ASSERT_TRUE(xml_save_secret_file(path, *xml_parse_document(old_file), {"sealed:OLD"}));
  write_file(dir / "sites.xml.bak", old_backup);
  fs::create_directories(dir / "sites.xml~" / "in-the-way");

  auto saved = xml_save_secret_file(path, resealed, {"sealed:NEW"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(xml_file_error_text(saved.error()), "Could not write " + path.string() + ".");
  EXPECT_EQ(read_file(path), xml_to_string(*xml_parse_document(old_file)));
  EXPECT_EQ(read_file(dir / "sites.xml.bak"), xml_to_string(resealed));
  const std::string set_aside = read_file(dir / "sites.xml.unreadable");
  EXPECT_EQ(set_aside.find("YYYY"), std::string::npos) << set_aside;
  EXPECT_NE(set_aside.find("kept.example"), std::string::npos) << set_aside;
  EXPECT_FALSE(fs::exists(dir / "sites.xml.bak~"));
  EXPECT_TRUE(fs::is_directory(dir / "sites.xml~" / "in-the-way"));

  // Once the way is clear the next save writes it, and the backup is no older key either.
  fs::remove_all(dir / "sites.xml~");
  ASSERT_TRUE(xml_save_secret_file(path, resealed, {"sealed:NEW"}));
  EXPECT_EQ(read_file(path), xml_to_string(resealed));
  EXPECT_EQ(read_file(dir / "sites.xml.bak").find("OLD"), std::string::npos);
}

TEST(XmlSave, BackupThatCannotBeMadeRemovesTheTildeFile) {
  TempDir dir;
  const fs::path path = dir / "sites.xml";
  write_file(path, "<Quillon><Current/></Quillon>");
  // A non-empty folder of the backup's name cannot be replaced by a rename.
  fs::create_directory(dir / "sites.xml.bak");
  write_file(dir / "sites.xml.bak" / "keep", "x");

  auto saved = xml_save_file(path, xml_new_root());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, XmlFileError::Kind::Backup);
  EXPECT_EQ(read_file(path), "<Quillon><Current/></Quillon>");
  EXPECT_FALSE(fs::exists(dir / "sites.xml~"));
}

TEST(XmlSave, MissingFolderGivesWriteError) {
  TempDir dir;
  auto saved = xml_save_file(dir / "no" / "such" / "filters.xml", xml_new_root());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, XmlFileError::Kind::Write);
}

TEST(XmlSave, RefusedFileIsSetAsideBeforeTheNextSave) {
  TempDir dir;
  const fs::path path = dir / "sites.xml";
  const std::string damaged = "<Quillon><Servers><Server><Host>a</Host>";
  write_file(path, damaged);
  write_file(dir / "sites.xml.bak", "<Quillon><Older/></Quillon>");
  ASSERT_FALSE(xml_load_file(path));
  EXPECT_EQ(read_file(path), damaged);  // loading changes nothing

  ASSERT_TRUE(xml_save_file(path, xml_new_root()));
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable"), damaged);
  EXPECT_EQ(read_file(dir / "sites.xml.bak"), "<Quillon><Older/></Quillon>");
  EXPECT_TRUE(xml_load_file(path));

  // A second refusal keeps the first set-aside copy and uses the next free name.
  write_file(path, "<Quillon version=\"9\"/>");
  ASSERT_FALSE(xml_load_file(path));
  ASSERT_TRUE(xml_save_file(path, xml_new_root()));
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable"), damaged);
  EXPECT_EQ(read_file(dir / "sites.xml.unreadable.2"), "<Quillon version=\"9\"/>");

  // Once set aside, later saves rotate backups as usual.
  ASSERT_TRUE(xml_save_file(path, xml_new_root()));
  EXPECT_FALSE(fs::exists(dir / "sites.xml.unreadable.3"));
}

TEST(XmlSave, TextFilesUseTheSameSequence) {
  TempDir dir;
  const fs::path path = dir / "known_hosts";
  ASSERT_TRUE(save_text_file(path, "one\n"));
  ASSERT_TRUE(save_text_file(path, "two\n"));
  EXPECT_EQ(read_file(path), "two\n");
  EXPECT_EQ(read_file(dir / "known_hosts.bak"), "one\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(XmlElementOps, IntegersAndTexts) {
  XmlElement parent;
  parent.name = "P";
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {" 42 ", 42},
      {"-0", 0},
      {"+7", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"4 2", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    parent.children.clear();
    xml_append_text_child(parent, "N", text);
    EXPECT_EQ(xml_first_child_int(parent, "N"), expected) << '"' << text << '"';
  }
  // The first child of a name counts; later ones are ignored.
  parent.children.clear();
  xml_append_text_child(parent, "N", "1");
  xml_append_text_child(parent, "N", "2");
  EXPECT_EQ(xml_first_child_int(parent, "N"), 1);
  // Text and CDATA children are joined; the element text is trimmed.
  XmlElement e;
  e.append_text(" a");
  e.children.push_back(XmlNode{XmlNodeKind::Comment, "ignored", {}});
  e.children.push_back(XmlNode{XmlNodeKind::CData, "b ", {}});
  EXPECT_EQ(e.text(), " ab ");
  EXPECT_EQ(xml_element_text(e), "ab");
  EXPECT_EQ(xml_element_text(XmlElement{}), "");
  // The section helper finds the first element or appends one.
  XmlElement root = xml_new_root();
  XmlElement& s1 = xml_child_element_or_insert(root, "Settings");
  s1.append_child("X");
  XmlElement& s2 = xml_child_element_or_insert(root, "Settings");
  EXPECT_EQ(&s1, &s2);
  EXPECT_EQ(root.children.size(), 1u);
}

}  // namespace
}  // namespace quillon::storage
