/*
 * Connects the toolkit context to the window's fonts and styles. gui_note_glyphs collects CJK
 * characters into one process-wide set behind a mutex, and prepare_frame compares the size of that
 * set and the zoom with the values the atlas was built from. A difference rebuilds every face, and
 * a rebuild in turn forces the style to be installed again. The fonts, both theme styles and the
 * zoom live in a Look object that hangs from the context's UserData, so the functions that read it
 * need a GuiContext's context to be current. A frame runs prepare_frame first and render last.
 */
#include "gui/widgets/gui_context.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "gui/widgets/look.hpp"
#include "gui/widgets/shadows.hpp"
#include "gui/widgets/theme_style.hpp"

namespace quillon::gui {

namespace {

constexpr const char* kSansFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kSansBoldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kMonoFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// One text style's font file and its size before the zoom is applied.
struct FontFace {
  TextStyle style;
  const char* file;
  float size;
};

constexpr FontFace kFaces[] = {
    {TextStyle::Body, kSansFont, 13},         {TextStyle::Small, kSansFont, 11},
    {TextStyle::Label12, kSansFont, 12},      {TextStyle::Strong12, kSansBoldFont, 12},
    {TextStyle::Strong13, kSansBoldFont, 13}, {TextStyle::Brand, kSansBoldFont, 13.5f},
    {TextStyle::Caption, kSansBoldFont, 10},  {TextStyle::Heading, kSansBoldFont, 15},
    {TextStyle::Mono, kMonoFont, 12},
};

// Latin, Greek and Cyrillic letters, punctuation, arrows and the replacement character.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                                    0x2190, 0x21FF, 0x2026, 0x2026, 0xFFFD, 0xFFFD, 0};

// The CJK fonts looked for, best first (the first of a collection is used).
constexpr const char* kCjkFonts[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
    "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
};

// Whether the CJK font is where `c` comes from: radicals, CJK punctuation, kana, bopomofo,
// Hangul, the unified and compatibility ideographs and the full-width forms.
bool cjk_char(std::uint32_t c) {
  // The Hangul range stops at 0xD7FF, just below the surrogates, so a surrogate encoded as three
  // bytes is not accepted.
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) ||
         (c >= 0xA960 && c <= 0xA97F) || (c >= 0xAC00 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

// The characters noted so far, in the order first seen.
struct NotedGlyphs {
  // Guards both members below, since text may be noted from any thread.
  std::mutex lock;
  // One flag for each 16-bit code. Three UTF-8 bytes decode to at most 0xFFFF, so such a character
  // can index it without a range check.
  std::vector<bool> seen = std::vector<bool>(0x10000);
  // Characters are only ever appended, so the length also serves as a version number: a longer
  // list means the atlas is out of date.
  std::vector<ImWchar> chars;
};
NotedGlyphs& noted() {
  static NotedGlyphs glyphs;
  return glyphs;
}

// The noted characters as atlas ranges (one pair each, sorted), and how many there are.
std::size_t noted_ranges(ImVector<ImWchar>& ranges) {
  NotedGlyphs& glyphs = noted();
  std::lock_guard hold(glyphs.lock);
  // Sorts a copy, so that the list itself keeps its order. The copy and the returned count are
  // taken under one lock and therefore agree; a character noted later changes the count and is
  // picked up by the next prepare_frame.
  std::vector<ImWchar> sorted = glyphs.chars;
  std::sort(sorted.begin(), sorted.end());
  ranges.clear();
  for (ImWchar c : sorted) {
    // A pair is an inclusive range, here of one character: 0x4E00 and 0x4E8C give 4E00, 4E00,
    // 4E8C, 4E8C and the closing 0.
    ranges.push_back(c);
    ranges.push_back(c);
  }
  ranges.push_back(0);
  return glyphs.chars.size();
}

std::size_t noted_count() {
  NotedGlyphs& glyphs = noted();
  std::lock_guard hold(glyphs.lock);
  return glyphs.chars.size();
}

// The CJK font's bytes, read once and shared by every face and every rebuild (a collection is
// tens of megabytes; the atlas would keep a copy per face).
const std::vector<char>* cjk_font_data() {
  // An empty result is kept as well, so a font that could not be read is not tried again in this
  // process.
  static const std::vector<char> data = [] {
    std::vector<char> bytes;
    const char* file = gui_cjk_font_file();
    if (file == nullptr) return bytes;
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return bytes;
  }();
  return data.empty() ? nullptr : &data;
}

void build_fonts(detail::Look& look) {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // Clearing destroys the old ImFont objects. The loop below replaces the pointers in look.fonts,
  // and prepare_frame replaces FontDefault. This has to happen outside a frame, while the atlas is
  // not locked.
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const std::vector<char>* cjk =
      look.fonts_glyphs == 0 && noted_count() == 0 ? nullptr : cjk_font_data();
  // The ranges are stored in the Look rather than in a local because the atlas keeps only a
  // pointer to them and reads them when it builds.
  look.fonts_glyphs = noted_ranges(look.glyph_ranges);
  for (const FontFace& face : kFaces) {
    // A 13 point face at zoom 1.5 is rasterized at 19.5 pixels.
    const float size = face.size * look.zoom;
    ImFont* font = nullptr;
    std::error_code ec;
    // Looked for first because the toolkit asserts when it is asked to load a file that is
    // missing. The error code overload does not throw; a failed lookup counts as missing.
    if (std::filesystem::exists(face.file, ec)) {
      ImFontConfig config;
      config.OversampleH = 1;
      config.OversampleV = 1;
      font = atlas->AddFontFromFileTTF(face.file, size, &config, kGlyphRanges);
    }
    if (font == nullptr) {
      // The toolkit's built-in font when the font package is missing.
      ImFontConfig config;
      config.SizePixels = size;
      font = atlas->AddFontDefault(&config);
    }
    if (cjk != nullptr && look.fonts_glyphs > 0) {
      ImFontConfig merge;
      // Merging adds the glyphs to the font added last, so this must directly follow the face's
      // own font.
      merge.MergeMode = true;
      merge.OversampleH = 1;
      merge.OversampleV = 1;
      // The bytes belong to the static vector in cjk_font_data; otherwise the atlas would free
      // memory it does not own.
      merge.FontDataOwnedByAtlas = false;
      (void)atlas->AddFontFromMemoryTTF(const_cast<char*>(cjk->data()),
                                        static_cast<int>(cjk->size()), size, &merge,
                                        look.glyph_ranges.Data);
    }
    // The zero-width mark that keeps "##" in shown text from reading as an id (exact_label).
    atlas->AddCustomRectFontGlyph(font, 0x200B, 1, 1, 0.0f);
    look.fonts[static_cast<std::size_t>(face.style)] = font;
  }
  atlas->Build();
  look.fonts_zoom = look.zoom;
}

}  // namespace

void gui_note_glyphs(std::string_view text) {
  // Every character of these scripts takes three UTF-8 bytes, the first of them 0xE1 to 0xEF.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return static_cast<unsigned char>(c) >= 0xE1; })) {
    // Latin, Greek and Cyrillic text leaves here without taking the lock.
    return;
  }
  NotedGlyphs& glyphs = noted();
  std::lock_guard hold(glyphs.lock);
  // The bound leaves out a sequence cut off at the end of the text.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Lead bytes of other lengths and stray continuation bytes are stepped over one at a time.
    if ((b0 & 0xF0) != 0xE0) continue;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
    // The bytes E4 B8 AD give 0x4000 + 0xE00 + 0x2D = 0x4E2D.
    const std::uint32_t c = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    // Skips the two continuation bytes; the loop's own step skips the lead byte.
    i += 2;
    if (!cjk_char(c) || glyphs.seen[c]) continue;
    glyphs.seen[c] = true;
    glyphs.chars.push_back(static_cast<ImWchar>(c));
  }
}

const char* gui_cjk_font_file() {
  // Looked up once per process: a font installed while the program runs is found after a restart.
  static const char* const file = [] {
    std::error_code ec;
    for (const char* candidate : kCjkFonts) {
      if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return static_cast<const char*>(nullptr);
  }();
  return file;
}

namespace detail {

// The constructor of GuiContext sets UserData, so this holds only while such a context is current.
Look& look() { return *static_cast<Look*>(ImGui::GetIO().UserData); }

ImFont* font(TextStyle style) {
  ImFont* f = look().fonts[static_cast<std::size_t>(style)];
  return f != nullptr ? f : ImGui::GetFont();
}

}  // namespace detail

GuiContext::GuiContext() : shadows_(std::make_unique<WindowShadows>()) {
  // Remembered so that making a further context does not take over from the one in use. When there
  // was none, the new context stays current.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Owned through UserData as a raw pointer; the destructor deletes it.
  auto* look = new detail::Look();
  look->dark_style = build_theme_style(kDarkPalette, true);
  look->light_style = build_theme_style(kLightPalette, false);
  io.UserData = look;
  if (previous != nullptr) ImGui::SetCurrentContext(previous);
}

GuiContext::~GuiContext() {
  shadows_.reset();
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // UserData is reached through the current context, so this one has to be current while its Look
  // is deleted.
  ImGui::SetCurrentContext(context_);
  delete static_cast<detail::Look*>(ImGui::GetIO().UserData);
  ImGui::GetIO().UserData = nullptr;
  ImGui::DestroyContext(context_);
  ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
}

void GuiContext::make_current() const { ImGui::SetCurrentContext(context_); }

bool GuiContext::prepare_frame() {
  detail::Look& look = detail::look();
  bool rebuilt = false;
  // Without a CJK font a newly noted character cannot be drawn anyway, so it does not cause a
  // rebuild.
  if (look.fonts_zoom != look.zoom ||
      (look.fonts_glyphs != noted_count() && gui_cjk_font_file() != nullptr)) {
    build_fonts(look);
    rebuilt = true;
    // The rebuild destroyed the font that FontDefault pointed to; the block below sets it again.
    look.style_dirty = true;
  }
  if (look.style_dirty) {
    // Scales a fresh copy, because ScaleAllSizes multiplies in place: going from zoom 1.5 to 2 on
    // the installed style would give a factor of 3.
    ImGuiStyle style = look.dark ? look.dark_style : look.light_style;
    style.ScaleAllSizes(look.zoom);
    ImGui::GetStyle() = style;
    ImGui::GetIO().FontDefault = detail::font(TextStyle::Body);
    look.style_dirty = false;
  }
  return rebuilt;
}

void GuiContext::render() {
  ImGui::Render();
  // The draw data is valid only after Render, so the shadows come second.
  shadows_->add_to(*ImGui::GetDrawData());
}

}  // namespace quillon::gui
