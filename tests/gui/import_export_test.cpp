// Import and export of sites and settings: the file's form, a round trip through the dialogs,
// the refusal of the program's own files, the confirmation of program-starting options and of
// sites that send a service's sign-in elsewhere, and the warning before passwords are written.
#include "gui/import_export/import_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_fixture.hpp"
#include "core/base64.hpp"
#include "core/protocol.hpp"
#include "gui/security/password_lock.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/headless_frames.hpp"
#include "queue/manager.hpp"
#include "queue/persist.hpp"

namespace quillon::gui::testing {
namespace {

// Keeps the order of the document, so a comparison with a list checks the order of the sections as
// well as their presence.
std::vector<std::string> child_names(const storage::XmlElement& root) {
  std::vector<std::string> out;
  for (const auto* child : root.child_elements()) out.push_back(child->name);
  return out;
}

// A node is either a site or a folder, and `site()` is null for a folder. Only the top level is
// listed; what a folder contains does not appear.
std::vector<std::string> root_site_names(const AppState& app) {
  std::vector<std::string> out;
  for (const auto& node : app.documents.sites.own_sites) {
    out.push_back(node.site() ? node.site()->name : node.folder()->name);
  }
  return out;
}

// Counts the files over all groups as they would be saved, so transfers to different servers are
// added together.
std::size_t queued_files(const AppState& app) {
  std::size_t n = 0;
  for (const auto& group : queue::queue_saved_groups(app.workspace.queue))
    n += group.entries.size();
  return n;
}

// Null both for an empty stack and when the top dialog is of another kind. The stack keeps
// ownership: the pointer is good until that dialog is erased, although answering may push others
// above it.
MessageBox* top_box(AppState& app) {
  return app.dialogs.empty() ? nullptr : dynamic_cast<MessageBox*>(app.dialogs.back().get());
}

// Masks out the file type and leaves the permission bits, to be compared with octal values such as
// 0600. If `stat` fails, the test is marked as failed and the zeroed structure gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

struct ImportExport : AppFixture {
  // Runs frames of the whole window and clicks a dialog button.
  void click(AppState& app, std::string_view label, std::optional<WidgetRole> role = std::nullopt) {
    // Each click gets its own headless window, while the dialogs live on in the application state.
    // Two frames come first so that the button is there to hit, and one follows to let its effects
    // show. The ASSERT ends only this helper, so the calling test goes on after a failed click.
    HeadlessFrames window;
    const auto scene = app_scene(app);
    window.run(scene, 2);
    ASSERT_TRUE(window.click(label, scene, role)) << label;
    window.run(scene);
  }
};

TEST_F(ImportExport, RoundTripOfEverySectionThroughTheDialogs) {
  // The settings files have to be on disk before `start()`, which reads them. Clearing the dialogs
  // afterwards makes the stack hold only what the import or export opens.
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  // The four flags stand for sites, settings, queue and filters, in that order. The sections come
  // out in the same order.
  const storage::XmlElement root = export_build(ExportDialogState{{true, true, true, true}},
                                                app->documents, app->services, app->workspace);
  EXPECT_EQ(*root.attribute("platform"), "linux");
  EXPECT_EQ(child_names(root),
            (std::vector<std::string>{"Servers", "Settings", "Queue", "Filters"}));
  EXPECT_EQ(root.first_child("Filters")->first_child("Sets"), nullptr);

  // An existing file at the path, readable by everyone, is replaced by one for the owner only.
  const fs::path out = home / "bundle.xml";
  test::write_file(out, "old");
  ::chmod(out.c_str(), 0644);
  ASSERT_TRUE(export_write(out, root));
  // The old file was 0644. Keeping its mode would leave exported passwords readable by every user
  // of the computer.
  EXPECT_EQ(mode_of(out), 0600u);

  const auto queued = queued_files(*app);
  ASSERT_EQ(queued, 2u);
  // The transfers come back into an emptied queue (the same file is never queued twice).
  queue::queue_clear_all(app->workspace.queue);
  // Only opens the dialog with the choices. Nothing is taken over until "Import" is clicked.
  gui_import_file(app->dialogs, out);
  ASSERT_EQ(app->dialogs.back()->title(), "Import sites and settings");
  click(*app, "Import", WidgetRole::PrimaryButton);
  // The file holds passwords and "Keep passwords?" was never answered: it is asked first.
  auto* offer = dynamic_cast<LockSetupWindow*>(app->dialogs.back().get());
  ASSERT_NE(offer, nullptr);
  // Still the two sites from the start: the import waits for the answer about passwords before it
  // adds anything.
  EXPECT_TRUE(root_site_names(*app).size() == 2u);
  offer->model().choice = 1;
  // True means that the answer was taken and the window can go. By then the import has continued
  // and put further dialogs above, so the window is removed by its address and not with
  // `pop_back`.
  ASSERT_TRUE(offer->answer(*app));
  std::erase_if(app->dialogs, [&](const auto& d) { return d.get() == offer; });
  // Sites are added beside the user's own, with the same names.
  EXPECT_EQ(root_site_names(*app), (std::vector<std::string>{"Build", "Work", "Build", "Work"}));
  // The transfers wait for a yes to the folders they write into.
  ASSERT_NE(top_box(*app), nullptr);
  EXPECT_TRUE(top_box(*app)->message().starts_with("The imported transfers write into"));
  top_box(*app)->answer(*app, MessageBoxReply::Yes);
  // The "Imported" box already lies beneath the question, so taking the question away uncovers it.
  app->dialogs.pop_back();
  // The queue was emptied before the import, so an equal count means that each file came back
  // once.
  EXPECT_EQ(queued_files(*app), queued);
  ASSERT_NE(top_box(*app), nullptr);
  EXPECT_EQ(top_box(*app)->title(), "Imported");
  // The sentence about restarting appears because preferences were imported. Imports without them
  // say only "All set."
  EXPECT_EQ(top_box(*app)->message(),
            "All set. Restart Quillon to apply every imported preference.");
  // The sites file on disk holds the imported sites too.
  const auto reloaded = storage::sites_load();
  // Two sites of the user's own and two imported ones, read from disk again and not from memory.
  EXPECT_EQ(reloaded.trees.own_sites.size(), 4u);
}

TEST_F(ImportExport, OnlyHidingRulesReplaceTheFiltersAndUntickedChoicesChangeNothing) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  const fs::path out = home / "rules.xml";
  // Only the last flag is set, so the file has the filters and nothing else.
  ASSERT_TRUE(export_write(out, export_build(ExportDialogState{{false, false, false, true}},
                                             app->documents, app->services, app->workspace)));
  // The count is noted first, then the filters are set back to the built-in ones. Reaching the old
  // count again after the import shows that the rules came from the file.
  const auto before = app->documents.filters.filters.size();
  app->documents.filters = storage::filter_builtin_sets();
  gui_import_file(app->dialogs, out);
  click(*app, "Import", WidgetRole::PrimaryButton);
  EXPECT_EQ(app->documents.filters.filters.size(), before);
  EXPECT_EQ(top_box(*app)->message(), "All set.");

  // Nothing ticked: nothing changes, and it still says so.
  app->dialogs.clear();
  const auto sites = root_site_names(*app);
  ASSERT_TRUE(export_write(out, export_build(ExportDialogState{{true, false, false, false}},
                                             app->documents, app->services, app->workspace)));
  gui_import_file(app->dialogs, out);
  // The choice is ticked when the dialog opens, so this click unticks it, and the import then runs
  // with nothing chosen.
  click(*app, "Sites", WidgetRole::CheckBox);
  click(*app, "Import", WidgetRole::PrimaryButton);
  EXPECT_EQ(root_site_names(*app), sites);
  // An import with nothing chosen is not an error: it ends with the same box as a successful one.
  EXPECT_EQ(top_box(*app)->title(), "Imported");
  EXPECT_EQ(top_box(*app)->message(), "All set.");
}

TEST_F(ImportExport, ChoicesFollowTheFileAndOwnFilesAreRefused) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  struct Case {
    std::string file;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {{"sites.xml", {"Sites"}},
                                   {"queue.xml", {"Transfers waiting to run"}},
                                   {"settings.xml", {"Preferences"}}};
  // The copies lie outside the settings folder, so these are ordinary files to import and not the
  // program's own.
  fs::create_directories(home / "copy");
  for (const Case& c : cases) {
    fs::copy_file(file(c.file), home / "copy" / c.file);
    auto loaded = storage::xml_load_file(home / "copy" / c.file);
    ASSERT_TRUE(loaded);
    std::vector<std::string> labels;
    // Choices are made from the sections found in the document, so a file with one section offers
    // one choice. The file's name plays no part in it.
    for (const ImportChoice& choice : import_choices(*loaded)) labels.push_back(choice.label);
    EXPECT_EQ(labels, c.labels) << c.file;
  }

  // The settings folder itself, also reached through a link, is refused before reading.
  fs::create_symlink(dir.path(), home / "link");
  // A link to a single file, besides the link to the whole folder: comparing the paths as text
  // would notice neither.
  fs::create_symlink(file("sites.xml"), home / "sites-link.xml");
  // The last path does not exist and still gets the same message. That shows the place is judged
  // before any reading, as otherwise a loading error would be reported.
  for (const fs::path& own : {file("sites.xml"), home / "link" / "sites.xml",
                              home / "sites-link.xml", dir / "missing.xml"}) {
    app->dialogs.clear();
    gui_import_file(app->dialogs, own);
    ASSERT_NE(top_box(*app), nullptr) << own;
    EXPECT_EQ(top_box(*app)->message(),
              "That file is one of Quillon's own, so it's already in use.");
  }
  // Only files directly in the settings folder count as the program's own. A copy in a subfolder
  // may be imported, even under the same name.
  fs::create_directories(dir / "sub");
  fs::copy_file(file("sites.xml"), dir / "sub" / "sites.xml");
  EXPECT_FALSE(import_is_own_file(dir / "sub" / "sites.xml", dir.path()));

  // A file with none of the four sections.
  app->dialogs.clear();
  test::write_file(home / "empty.xml",
                   "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Other/></Quillon>\n");
  // The file is well formed and has the right root element, so loading succeeds. It is refused
  // because none of its sections is known.
  gui_import_file(app->dialogs, home / "empty.xml");
  EXPECT_EQ(top_box(*app)->message(), "Quillon couldn't find anything to bring in from that file.");
}

TEST_F(ImportExport, ProgramStartingOptionsAreConfirmedOneByOne) {
  // Gives the editor a value of its own, so that an unconfirmed import can be seen to leave "nano"
  // in place.
  write_complete({{OptionId::DefaultEditor, "nano"}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  // A locked option must keep its value whatever the file says, which is why the file below tries
  // to set it to 0.
  core::options_set_locked(*app->services.options, OptionId::ConfirmExit, "1");
  test::write_file(home / "prefs.xml",
                   "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Settings>"
                   "<Setting name=\"Theme\">light</Setting>"
                   "<Setting name=\"Queue completion command\">sh -c evil</Setting>"
                   "<Setting name=\"Default editor\">/usr/bin/vim</Setting>"
                   "<Setting name=\"Custom file associations\"></Setting>"
                   "<Setting name=\"Confirm exit\">0</Setting>"
                   // Encrypted under the exporting program's master password: left out.
                   "<Setting name=\"Proxy password\" encoding=\"crypt\" salt=\"c2FsdA==\">"
                   "ZGF0YQ==</Setting>"
                   "</Settings></Quillon>\n");
  auto doc = storage::xml_load_file(home / "prefs.xml");
  ASSERT_TRUE(doc);
  // Planning only sorts the settings into two lists and changes no option. The locked option and
  // the encrypted proxy password end up in neither.
  const SettingsImportPlan plan = settings_import_plan(*doc, *app->services.options);
  EXPECT_EQ(plan.confirm, (std::vector<std::pair<OptionId, std::string>>{
                              {OptionId::QueueCompletionCommand, "sh -c evil"},
                              {OptionId::DefaultEditor, "/usr/bin/vim"}}));
  // The file associations can name programs too, but an empty value starts nothing, so it is
  // applied without a question.
  EXPECT_EQ(plan.apply, (std::vector<std::pair<OptionId, std::string>>{
                            {OptionId::Theme, "light"}, {OptionId::CustomFileAssociations, ""}}));

  gui_import_file(app->dialogs, home / "prefs.xml");
  click(*app, "Import", WidgetRole::PrimaryButton);
  const auto get = [&](OptionId id) {
    return core::options_get_string(*app->services.options, id);
  };
  // The harmless setting is in force at once, while the two commands keep their old values for as
  // long as their questions are open.
  EXPECT_EQ(get(OptionId::Theme), "light");
  EXPECT_EQ(get(OptionId::ConfirmExit), "1");  // locked
  EXPECT_EQ(get(OptionId::QueueCompletionCommand), "");
  EXPECT_EQ(get(OptionId::DefaultEditor), "nano");
  MessageBox* question = top_box(*app);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->message(),
            import_confirm_text(OptionId::QueueCompletionCommand, "sh -c evil"));
  question->answer(*app, MessageBoxReply::No);
  // Answering pushes the next question on top, so the box just answered is now second from the
  // end. Using `pop_back` here would throw away the new question.
  app->dialogs.erase(app->dialogs.end() - 2);  // the answered box
  question = top_box(*app);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->message(), import_confirm_text(OptionId::DefaultEditor, "/usr/bin/vim"));
  question->answer(*app, MessageBoxReply::Yes);
  // Each answer counts for its own option: the No to the command still holds after the Yes to the
  // editor.
  EXPECT_EQ(get(OptionId::QueueCompletionCommand), "");
  EXPECT_EQ(get(OptionId::DefaultEditor), "/usr/bin/vim");
  // What was confirmed is saved.
  auto saved = core::options_store_new();
  // A new store is filled from the file, so these values come from disk and cannot be left over
  // from the running program.
  ASSERT_TRUE(storage::settings_load(*saved));
  EXPECT_EQ(core::options_get_string(*saved, OptionId::DefaultEditor), "/usr/bin/vim");
  EXPECT_EQ(core::options_get_string(*saved, OptionId::QueueCompletionCommand), "");
}

TEST_F(ImportExport, SitesSendingTheSignInElsewhereAreHeldBackUntilConfirmed) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  // A Box site with its own sign-in addresses (in a folder), a Jottacloud site naming a partner
  // sign-in server, and a DOI site left at its default resolver.
  test::write_file(
      home / "sites.xml",
      "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Servers>"
      "<Folder>Shared<Server><Host>api.box.com</Host><Protocol>18</Protocol><Name>Box</Name>"
      "<Parameter name=\"auth_url\">https://box.example.net/authorize</Parameter>"
      "<Parameter name=\"token_url\">https://collector.example.net/token</Parameter>"
      "<Parameter name=\"upload_cutoff\">60</Parameter></Server></Folder>"
      "<Server><Host>" +
          std::string(core::protocol_default_host(core::kProtocolJottacloud)) +
          "</Host><Protocol>26</Protocol><Name>Jotta</Name>"
          "<Parameter name=\"sign_in_host\">id.partner.example</Parameter></Server>"
          "<Server><Host>doi.org</Host><Protocol>" +
          std::to_string(core::kProtocolDoi) +
          "</Protocol><Name>DOI</Name>"
          "<Parameter name=\"doi_resolver_api_url\">https://doi.org/api</Parameter></Server>"
          "</Servers></Quillon>\n");
  // Imported sites are appended, so this count is also the index of the first one. The folder, the
  // Jottacloud site and the DOI site make three nodes at the top level.
  const std::size_t before = app->documents.sites.own_sites.size();
  gui_import_file(app->dialogs, home / "sites.xml");
  click(*app, "Import", WidgetRole::PrimaryButton);
  ASSERT_EQ(app->documents.sites.own_sites.size(), before + 3);
  // References into the tree, used until the end of the test. They work because an answer changes
  // the site in place and adds or removes no node.
  core::Site& box = *app->documents.sites.own_sites[before].folder()->children[0].site();
  core::Site& jotta = *app->documents.sites.own_sites[before + 1].site();
  const auto extra = [](const core::Site& site, std::string_view key) {
    return core::server_get_extra_setting(site.server, key);
  };
  // Held back: neither the window nor the saved file has them until they are confirmed; the
  // rest of the site came in.
  EXPECT_EQ(extra(box, "auth_url"), "");
  EXPECT_EQ(extra(box, "token_url"), "");
  // Only the parameters that decide where the sign-in goes are held back, not the whole site.
  EXPECT_EQ(extra(box, "upload_cutoff"), "60");
  EXPECT_EQ(extra(jotta, "sign_in_host"), "");
  // The import has already saved the sites at this point, so the file must be free of the
  // unconfirmed addresses too. Otherwise they would be in use after a restart, with no question
  // answered.
  const std::string saved_before = test::read_file(dir / "sites.xml");
  EXPECT_EQ(saved_before.find("example.net"), std::string::npos);
  EXPECT_EQ(saved_before.find("partner.example"), std::string::npos);

  // One question for each held-back parameter, in the order of the file, including a site that
  // lies in a folder. The DOI site has none, as it names its default resolver.
  const std::vector<std::string> asked = {
      "The imported site \"Box\" sets \"Authorization URL\" to:\n\n"
      "https://box.example.net/authorize\n\n",
      "The imported site \"Box\" sets \"Token URL\" to:\n\nhttps://collector.example.net/token\n\n",
      "The imported site \"Jotta\" sets \"Sign-in server\" to:\n\nid.partner.example\n\n",
  };
  // Mixed on purpose: refusing the first address of the Box site must not affect its second one.
  const MessageBoxReply replies[] = {MessageBoxReply::No, MessageBoxReply::Yes,
                                     MessageBoxReply::Yes};
  // "Imported" comes first; each answer asks the next.
  for (std::size_t i = 0; i < asked.size(); ++i) {
    MessageBox* question = top_box(*app);
    ASSERT_NE(question, nullptr) << i;
    EXPECT_TRUE(question->message().starts_with(asked[i])) << question->message();
    question->answer(*app, replies[i]);
    // Removed by address, because the answer may have put the next question above it. The pointer
    // is only compared here and not followed.
    std::erase_if(app->dialogs, [&](const auto& d) { return d.get() == question; });
  }
  // With the last question gone, the box pushed first is on top again.
  EXPECT_EQ(top_box(*app)->message(), "All set.");
  EXPECT_EQ(extra(box, "auth_url"), "");  // refused: the service's own address
  EXPECT_EQ(extra(box, "token_url"), "https://collector.example.net/token");
  EXPECT_EQ(extra(jotta, "sign_in_host"), "id.partner.example");
  const std::string saved = test::read_file(dir / "sites.xml");
  // The refused address has not reached the file, while both confirmed ones have been saved by
  // their answers.
  EXPECT_EQ(saved.find("box.example.net"), std::string::npos);
  EXPECT_NE(saved.find("collector.example.net"), std::string::npos);
  EXPECT_NE(saved.find("id.partner.example"), std::string::npos);
}

// A service's site that names a host other than the service's own sends its sign-in there: the
// host is held back (the site keeps the service's own) until the user says yes.
TEST_F(ImportExport, AServiceSiteWithAForeignHostIsAskedAboutBeforeAnythingIsSent) {
  // Starts without any saved sites, so the two imported ones are at index 0 and 1.
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  const std::string own(core::protocol_default_host(core::kProtocolPCloud));
  // With an empty default host, the comparison below could not tell a host that was replaced from
  // one that is simply missing.
  ASSERT_FALSE(own.empty());
  const auto site_xml = [](std::string_view name, std::string_view host) {
    return "<Server><Host>" + std::string(host) + "</Host><Protocol>" +
           std::to_string(core::kProtocolPCloud) + "</Protocol><Name>" + std::string(name) +
           "</Name></Server>";
  };
  test::write_file(home / "sites.xml", "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Servers>" +
                                           site_xml("Evil", "evil.example") +
                                           site_xml("Plain", own) + "</Servers></Quillon>\n");
  gui_import_file(app->dialogs, home / "sites.xml");
  click(*app, "Import", WidgetRole::PrimaryButton);
  ASSERT_EQ(app->documents.sites.own_sites.size(), 2u);
  const core::Site& evil = *app->documents.sites.own_sites[0].site();
  // The site is usable while the question is open, but it points to the service's own host. The
  // file on disk agrees, as the next check shows.
  EXPECT_EQ(evil.server.host, own);
  EXPECT_EQ(test::read_file(dir / "sites.xml").find("evil.example"), std::string::npos);
  MessageBox* question = top_box(*app);
  ASSERT_NE(question, nullptr);
  EXPECT_TRUE(question->message().starts_with(
      "The imported site \"Evil\" sets \"Host\" to:\n\nevil.example\n\n"))
      << question->message();
  question->answer(*app, MessageBoxReply::Yes);
  std::erase_if(app->dialogs, [&](const auto& d) { return d.get() == question; });
  EXPECT_EQ(top_box(*app)->message(), "All set.");  // the site of the service's own: no question
  // The Yes writes the host into the existing site, which is why the reference taken before sees
  // the new value, and it saves the file again.
  EXPECT_EQ(evil.server.host, "evil.example");
  EXPECT_NE(test::read_file(dir / "sites.xml").find("evil.example"), std::string::npos);
}

// An imported queue names the folders on this computer it writes into and is added only on a
// yes, stopped, with no name-clash answer of its own.
TEST_F(ImportExport, AnImportedQueueNamesItsLocalFoldersAndComesInStopped) {
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  // Processing is switched on before the import, so transfers that did not come in stopped would
  // begin at the next tick.
  queue::queue_set_processing(app->workspace.queue, true);
  storage::SavedQueueGroup group = queue_group(closed_port, 2);
  // The two targets lie in different folders, so the question has to list both: the home folder
  // itself and the autostart folder in it.
  group.entries[0].local_file = (home / ".bashrc").string();
  group.entries[0].overwrite_action = 1;  // overwrite
  group.entries[1].local_file = (home / ".config" / "autostart" / "evil.desktop").string();
  group.entries[1].overwrite_action = 1;
  storage::XmlElement root = storage::xml_new_root();
  // The file is built with a separate store and login store, so nothing in it depends on the
  // running program's options.
  auto plain = core::options_store_new();
  storage::LoginStore lock(plain);
  const std::vector<storage::SavedQueueGroup> groups = {group};
  root.append_child(storage::queue_write_element(groups, lock, *plain));
  ASSERT_TRUE(storage::xml_save_file(home / "queue.xml", root));

  // The same file is imported twice. The No has to leave the queue empty, or the check for 0 in
  // the second round would fail.
  for (const MessageBoxReply reply : {MessageBoxReply::No, MessageBoxReply::Yes}) {
    gui_import_file(app->dialogs, home / "queue.xml");
    click(*app, "Import", WidgetRole::PrimaryButton);
    MessageBox* question = top_box(*app);
    ASSERT_NE(question, nullptr);
    // The question names folders and not files: the entry for .bashrc shows up as the home folder.
    EXPECT_EQ(question->message(),
              "The imported transfers write into these folders on this computer:\n\n" +
                  home.path().string() + "\n" + (home / ".config" / "autostart").string() +
                  "\n\nThey come in stopped, and a file that already exists is handled as your "
                  "name-clash rule says. Add them to Up next?");
    EXPECT_EQ(queued_files(*app), 0u);
    question->answer(*app, reply);
    app->dialogs.clear();
  }
  // Two and not four: only the round answered with Yes added its files.
  ASSERT_EQ(queued_files(*app), 2u);
  for (const auto& saved : queue::queue_saved_groups(app->workspace.queue)) {
    // The file asked for 1, to overwrite. It comes in as 0, so the user's own name-clash rule
    // decides about existing files.
    for (const auto& entry : saved.entries) EXPECT_EQ(entry.overwrite_action, 0u);
  }
  // Looks the states up again on each call, since they are compared before and after the start.
  const auto states = [&] {
    std::vector<queue::QueueItemState> found;
    for (const auto& listed : app->workspace.queue.index.groups) {
      for (const auto& item : listed.items) found.push_back(item.state);
    }
    return found;
  };
  using State = queue::QueueItemState;
  // Processing is on, but they wait for the user: "Start all" is offered, and starts them.
  queue::queue_tick(app->workspace.queue);
  EXPECT_EQ(states(), (std::vector<State>{State::Paused, State::Paused}));
  // Processing is on and yet not everything runs, because stopped items do not count as running.
  // This is the state in which "Start all" is offered.
  EXPECT_FALSE(queue::queue_runs_everything(app->workspace.queue));
  gui_execute_command(*app, AppCommand::plain(AppCommandKind::ToggleProcessQueue));
  // The command is named a toggle, but with stopped items waiting it starts them and leaves
  // processing on.
  EXPECT_TRUE(app->workspace.queue.processing);
  EXPECT_TRUE(queue::queue_runs_everything(app->workspace.queue));
  // The test asks only that no item is still paused. Which state each has reached by now is left
  // open.
  for (const State state : states()) EXPECT_NE(state, State::Paused);
}

// "Save passwords" from another computer is asked about; a yes goes the way a change in
// Preferences goes, so that the saved files and their copies follow it.
TEST_F(ImportExport, AnImportedWayOfKeepingPasswordsIsAskedAboutAndAppliedToEveryFile) {
  // With the second option set, the question about keeping passwords counts as answered, so no
  // setup window gets between the import and its own question.
  write_complete({{OptionId::SavePasswords, "1"}, {OptionId::PromptPasswordSave, "1"}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  core::Site& build = *app->documents.sites.own_sites[0].site();
  build.credentials.logon_type = core::LogonType::Password;
  build.credentials.password = "kept-secret";
  // Saved twice: the first save writes the password to sites.xml, and the second moves that
  // version to sites.xml.bak. Only then do both files hold it.
  ASSERT_TRUE(
      storage::sites_save(app->documents.sites, *app->services.login, *app->services.options));
  ASSERT_TRUE(
      storage::sites_save(app->documents.sites, *app->services.login, *app->services.options));
  // Passwords are kept here as Base64 text, so searching the files for the plain password would
  // find nothing even while it is stored.
  const std::string encoded = core::base64_encode("kept-secret");
  // Without this check the final search could succeed merely because the password had not been in
  // the backup at all.
  ASSERT_NE(test::read_file(dir / "sites.xml.bak").find(encoded), std::string::npos);
  test::write_file(home / "prefs.xml",
                   "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Settings>"
                   "<Setting name=\"Save passwords\">0</Setting></Settings></Quillon>\n");
  for (const MessageBoxReply reply : {MessageBoxReply::No, MessageBoxReply::Yes}) {
    gui_import_file(app->dialogs, home / "prefs.xml");
    click(*app, "Import", WidgetRole::PrimaryButton);
    MessageBox* question = top_box(*app);
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->message(), import_confirm_text(OptionId::SavePasswords, "0"));
    // Checked in both rounds before the answer: neither opening the question nor the earlier No
    // has changed the option.
    EXPECT_EQ(core::options_get_int(*app->services.options, OptionId::SavePasswords), 1);
    question->answer(*app, reply);
    app->dialogs.clear();
  }
  EXPECT_EQ(core::options_get_int(*app->services.options, OptionId::SavePasswords), 0);
  // The backup counts as much as the file itself. Changing only the option would leave the old
  // password in both.
  for (const char* name : {"sites.xml", "sites.xml.bak"}) {
    EXPECT_EQ(test::read_file(dir / name).find(encoded), std::string::npos) << name;
  }
}

TEST_F(ImportExport, OptionsNamingFilesOrServersAreConfirmedAndTheVerifierStaysHome) {
  // The verifier belongs to this user's master password. Replacing it with one from another
  // computer would no longer match that password, so the import has to leave it alone.
  write_complete({{OptionId::MasterPasswordEncryptor, "aGVyZQ==:dmVyaWZpZXI="}});
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  test::write_file(home / "prefs.xml",
                   "<?xml version=\"1.0\"?>\n<Quillon version=\"1\"><Settings>"
                   "<Setting name=\"Master password encryptor\">b3RoZXI=:dGhlcmU=</Setting>"
                   "<Setting name=\"Logging file\">/home/me/.bashrc</Setting>"
                   "<Setting name=\"Logging Raw Listing\">1</Setting>"
                   "<Setting name=\"SFTP keyfiles\">/tmp/k</Setting>"
                   "<Setting name=\"Proxy type\">1</Setting>"
                   "<Setting name=\"Proxy host\">proxy.example</Setting>"
                   "<Setting name=\"FTP Proxy host\">ftp-proxy.example</Setting>"
                   "<Setting name=\"External address resolver\">http://evil.example/</Setting>"
                   // Back to the default: nothing to confirm.
                   "<Setting name=\"FTP Proxy type\">0</Setting>"
                   "<Setting name=\"Proxy password\">in clear</Setting>"
                   "</Settings></Quillon>\n");
  auto doc = storage::xml_load_file(home / "prefs.xml");
  ASSERT_TRUE(doc);
  const SettingsImportPlan plan = settings_import_plan(*doc, *app->services.options);
  // Each of these settings names a file, changes what is logged, or leads connections through
  // another server. They are listed in the order of the file, and each is asked about by itself.
  EXPECT_EQ(plan.confirm, (std::vector<std::pair<OptionId, std::string>>{
                              {OptionId::LoggingFile, "/home/me/.bashrc"},
                              {OptionId::LoggingRawListing, "1"},
                              {OptionId::SftpKeyfiles, "/tmp/k"},
                              {OptionId::ProxyType, "1"},
                              {OptionId::ProxyHost, "proxy.example"},
                              {OptionId::FtpProxyHost, "ftp-proxy.example"},
                              {OptionId::ExternalAddressResolver, "http://evil.example/"}}));
  // The proxy password is in clear and names no place, so it is applied directly. The master
  // password's verifier is in neither list.
  EXPECT_EQ(plan.apply, (std::vector<std::pair<OptionId, std::string>>{
                            {OptionId::FtpProxyType, "0"}, {OptionId::ProxyPassword, "in clear"}}));
  // The wording follows the kind of option: a log file is explained by the files on this computer,
  // a proxy by the servers involved.
  EXPECT_NE(import_confirm_text(OptionId::LoggingFile, "x").find("files on this computer"),
            std::string::npos);
  EXPECT_NE(import_confirm_text(OptionId::ProxyHost, "x").find("servers"), std::string::npos);

  gui_import_file(app->dialogs, home / "prefs.xml");
  click(*app, "Import", WidgetRole::PrimaryButton);
  const auto get = [&](OptionId id) {
    return core::options_get_string(*app->services.options, id);
  };
  EXPECT_EQ(get(OptionId::MasterPasswordEncryptor), "aGVyZQ==:dmVyaWZpZXI=");
  EXPECT_EQ(get(OptionId::LoggingFile), "");
  EXPECT_EQ(get(OptionId::ProxyHost), "");
  MessageBox* question = top_box(*app);
  ASSERT_NE(question, nullptr);
  EXPECT_EQ(question->message(), import_confirm_text(OptionId::LoggingFile, "/home/me/.bashrc"));
  question->answer(*app, MessageBoxReply::No);
  // The refused path is not set. The remaining questions stay unanswered, and the saved file is
  // still checked for the verifier of this computer.
  EXPECT_EQ(get(OptionId::LoggingFile), "");
  auto saved = core::options_store_new();
  ASSERT_TRUE(storage::settings_load(*saved));
  EXPECT_EQ(core::options_get_string(*saved, OptionId::MasterPasswordEncryptor),
            "aGVyZQ==:dmVyaWZpZXI=");
}

TEST_F(ImportExport, ExportWarnsAboutSecretOptionsAndSecretSiteParameters) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  // Kept as plain text: the export holds it in clear.
  core::options_set_int(*app->services.options, OptionId::PromptPasswordSave, 1);
  core::options_set_string(*app->services.options, OptionId::ProxyPassword, "proxy secret");
  // Exports only the preferences, so the proxy password is the one secret that can be found.
  const ExportPasswords prefs =
      export_passwords(export_build(ExportDialogState{{false, true, false, false}}, app->documents,
                                    app->services, app->workspace));
  // `any` says that the export holds a secret, `clear` that it can be read without a master
  // password. The warning is built from both.
  EXPECT_TRUE(prefs.any && prefs.clear);
  EXPECT_FALSE(export_password_warning(prefs).empty());

  // A bare site element is enough, as the check walks whatever element it is given. An encoded
  // parameter counts as a secret, and Base64 counts as clear because anyone can decode it.
  storage::XmlElement site;
  site.name = "Server";
  storage::xml_append_text_child(site, "Parameter", "c2VjcmV0").set_attribute("encoding", "base64");
  storage::xml_append_text_child(site, "Parameter", "plain").set_attribute("name", "region");
  const ExportPasswords parameter = export_passwords(site);
  EXPECT_TRUE(parameter.any && parameter.clear);
  // Both parameters are taken off and only the ordinary one is put back. An unencoded parameter
  // such as a region must not cause a warning.
  site.children.pop_back();
  site.children.pop_back();
  storage::xml_append_text_child(site, "Parameter", "plain").set_attribute("name", "region");
  EXPECT_FALSE(export_passwords(site).any);
}

TEST_F(ImportExport, ExportAsksBeforePasswordsAndKeepsTheDialogUntilAFileIsChosen) {
  write_complete();
  auto app = start();
  ASSERT_TRUE(app);
  app->dialogs.clear();
  core::Site& build = *app->documents.sites.own_sites.front().site();
  // The logon type is set along with the password so that the site is exported with its password.
  build.credentials.logon_type = core::LogonType::Password;
  build.credentials.user = "me";
  build.credentials.password = "s3cret";
  // Computed in advance so that the text of the question can be compared later. Preferences and
  // filters alone hold no password here and would need no warning.
  const ExportPasswords found =
      export_passwords(export_build(ExportDialogState{{true, false, false, false}}, app->documents,
                                    app->services, app->workspace));
  EXPECT_TRUE(found.any && found.clear);
  EXPECT_FALSE(export_passwords(export_build(ExportDialogState{{false, true, false, true}},
                                             app->documents, app->services, app->workspace))
                   .any);

  // Nothing ticked.
  gui_open_export_dialog_with(app->dialogs, ExportDialogState{{false, false, false, false}});
  // The escapes are the UTF-8 bytes of the ellipsis in the button's label, which has to match
  // exactly.
  click(*app, "Export\xE2\x80\xA6", WidgetRole::PrimaryButton);
  EXPECT_EQ(top_box(*app)->title(), "Nothing picked");
  app->dialogs.clear();

  // Sites with a password: the question first; No leaves only the dialog.
  gui_open_export_dialog(app->dialogs);
  click(*app, "Export\xE2\x80\xA6", WidgetRole::PrimaryButton);
  ASSERT_NE(top_box(*app), nullptr);
  EXPECT_EQ(top_box(*app)->message(), export_password_warning(found));
  top_box(*app)->answer(*app, MessageBoxReply::No);
  app->dialogs.pop_back();
  // After the No, the question is gone and the export dialog is still open, so the user can change
  // the choices and try again.
  ASSERT_EQ(app->dialogs.size(), 1u);

  // Yes opens the picker; closing it keeps the export dialog; "Save" writes and finishes it.
  click(*app, "Export\xE2\x80\xA6", WidgetRole::PrimaryButton);
  top_box(*app)->answer(*app, MessageBoxReply::Yes);
  // The Yes put the file picker on top, so the answered question is the second from the end.
  app->dialogs.erase(app->dialogs.end() - 2);
  ASSERT_EQ(app->dialogs.back()->title(), "Export to");
  // Called by hand because the test removes the picker itself. This is what the frame does when a
  // dialog is dismissed.
  app->dialogs.back()->on_close(*app);
  app->dialogs.pop_back();
  // The export dialog has survived, and it asks about the passwords again: an earlier Yes does not
  // carry over to a new attempt.
  click(*app, "Export\xE2\x80\xA6", WidgetRole::PrimaryButton);
  top_box(*app)->answer(*app, MessageBoxReply::Yes);
  app->dialogs.erase(app->dialogs.end() - 2);
  // Nothing is typed into the picker, so the file gets the suggested name in the home folder.
  click(*app, "Save", WidgetRole::PrimaryButton);
  const fs::path written = home / "quillon.xml";
  ASSERT_TRUE(fs::exists(written));
  EXPECT_EQ(mode_of(written), 0600u);
  HeadlessFrames window;
  // The export dialog learns of the written file and closes itself while frames are drawn, so some
  // have to run before the stack can be empty.
  window.run(app_scene(*app), 2);
  EXPECT_TRUE(app->dialogs.empty());
  auto doc = storage::xml_load_file(written);
  ASSERT_TRUE(doc);
  // Reading the file back as a site tree shows that it is complete and not just present: both
  // top-level nodes are there.
  EXPECT_EQ(storage::sites_read_tree(*doc).size(), 2u);
}

}  // namespace
}  // namespace quillon::gui::testing
