#pragma once
// The program icon: one 1024 x 1024 RGBA PNG built into the program, scaled on request.
#include <vector>

namespace quillon::gui {

struct AppIcon {
  std::vector<unsigned char> rgba;  // 8 bits per channel, rows top to bottom
  int width = 0;
  int height = 0;
};

// The icon scaled to size x size pixels with a Lanczos filter of radius 3.
AppIcon load_app_icon(int size);

// Scales RGBA pixels (rows top to bottom) with a Lanczos filter of radius 3, one direction
// after the other. Colours are weighted by alpha so transparent pixels lend no colour.
AppIcon resize_lanczos3(const AppIcon& source, int width, int height);

}  // namespace quillon::gui
