/*
 * Turns a text into a QR code drawn as an SVG string: the text becomes segments, the segments a
 * grid of modules, and the dark runs of each row rectangles in one path. Exceptions thrown on the
 * way come back as an Error.
 */
#include <qrcodegen/qrcodegen.hpp>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/auth/auth.h"

namespace tp::auth {

Result<std::string> QRSVG(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::vector<QrSegment> segs;
  try {
    if (text.find('\0') == std::string_view::npos) {
      segs = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      // makeSegments reads a C string and would stop at the first NUL, so such a text goes in
      // whole as bytes.
      segs.push_back(QrSegment::makeBytes(std::vector<uint8_t>(text.begin(), text.end())));
    }
    // Level M exactly: no raising of the error-correction level.
    QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    const int n = qr.getSize();
    std::string path;
    for (int y = 0; y < n; y++) {
      for (int x = 0; x < n;) {
        if (!qr.getModule(x, y)) {
          x++;
          continue;
        }
        int w = 0;
        while (x + w < n && qr.getModule(x + w, y)) w++;
        // The 4 is the light margin: seven dark modules from (0, 0) give "M4 4h7v1h-7z".
        path += "M" + std::to_string(x + 4) + " " + std::to_string(y + 4) + "h" + std::to_string(w) + "v1h-" +
                std::to_string(w) + "z";
        x += w;
      }
    }
    // Margins on both sides: 21 modules make a box of 29.
    const std::string size = std::to_string(n + 8);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
           "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
           "fill=\"#fff\"/><path fill=\"#000\" d=\"" +
           path + "\"/></svg>";
  } catch (const std::exception& e) {
    return Error(std::string("qr: ") + e.what());
  }
}

}  // namespace tp::auth
