/*
 * Checks the SVG of QRSVG in two ways. One test paints its path onto a bitmap, has the zbarimg
 * program read that and compares the text with the address that went in; it is skipped where the
 * program is missing. The other pins the exact start of the document and the failure on oversized
 * text.
 */
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/auth/auth.h"
#include "internal/base/pattern_testing.h"

namespace tp::auth {
namespace {

// Paints the SVG's path pieces onto a grey-scale bitmap (scale pixels per module) as PGM.
std::string rasterise(const std::string& svg, int scale) {
  std::vector<std::string> m{"0", "0"};
  EXPECT_TRUE(pattern::Search(svg, R"re(viewBox="0 0 (\d+) (\d+)")re", &m));
  const int n = std::stoi(m[0]);
  std::vector<unsigned char> px(size_t(n * scale) * size_t(n * scale), 255);
  // The path text is found with find, then read piece by piece.
  const std::string open = "<path fill=\"#000\" d=\"";
  size_t from = svg.find(open);
  // A missing path leaves to at npos, so d below is empty and the substr is not reached.
  size_t to = from == std::string::npos ? from : svg.find("\"/>", from + open.size());
  EXPECT_NE(to, std::string::npos);
  const std::string d = to == std::string::npos ? "" : svg.substr(from + open.size(), to - from - open.size());
  size_t covered = 0;
  // p[0] is the whole piece, p[1] to p[4] its numbers; the width stands there twice, forward and
  // back, and both must agree.
  for (const std::vector<std::string>& p : pattern::All(d, R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)")) {
    const int x = std::stoi(p[1]), y = std::stoi(p[2]), w = std::stoi(p[3]);
    EXPECT_EQ(w, std::stoi(p[4]));
    covered += p[0].size();
    for (int yy = y * scale; yy < (y + 1) * scale; yy++) {
      for (int xx = x * scale; xx < (x + w) * scale; xx++) px[size_t(yy) * size_t(n * scale) + size_t(xx)] = 0;
    }
  }
  // The lengths add up to the whole text only if nothing stands between or after the pieces.
  EXPECT_EQ(covered, d.size()) << "path holds only rectangle pieces";
  // Binary PGM: width, height and the greatest grey value as text, then one byte per pixel.
  std::string out = "P5\n" + std::to_string(n * scale) + " " + std::to_string(n * scale) + "\n255\n";
  out.append(px.begin(), px.end());
  return out;
}

TEST(QR, DecodesBackToTheAddress) {
  if (std::system("command -v zbarimg >/dev/null") != 0) GTEST_SKIP() << "zbarimg missing";
  const std::string uri = TOTPURI("TavrinPublish", "jane doe@example.com", GenerateSecret());
  auto svg = QRSVG(uri);
  ASSERT_TRUE(svg.ok()) << svg.error().Text();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/qrtestXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string file = std::string(dir) + "/code.pgm";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // zbarimg opens it.
  std::ofstream(file, std::ios::binary) << rasterise(*svg, 4);
  FILE* f = popen(("zbarimg --raw -q " + file + " 2>/dev/null").c_str(), "r");
  ASSERT_TRUE(f);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  std::remove(file.c_str());
  rmdir(dir);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out, uri);
}

TEST(QR, DocumentShape) {
  auto svg = QRSVG("HELLO");  // fits version 1: 21 modules
  ASSERT_TRUE(svg.ok());
  EXPECT_EQ(svg->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                       "shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                       "fill=\"#fff\"/><path fill=\"#000\" d=\"M4 4h7v1h-7z",
                       0),
            0u)
      << *svg;  // the finder pattern's top row starts the path
  // Looks only at the opening svg tag; the rect after it does have a width.
  EXPECT_EQ(svg->substr(0, svg->find('>')).find("width"), std::string::npos);  // scales freely
  // More than the largest version holds at level M, so the encoder throws and QRSVG answers an
  // error.
  EXPECT_FALSE(QRSVG(std::string(5000, 'x')).ok());
}

}  // namespace
}  // namespace tp::auth
