/*
 * Draws the tray microphone at run time and supplies the colours for each tray state.
 * drawMicBitmap paints a capsule, a holder and a stand onto a fully transparent square through a
 * graphics context. An inactive glyph is then converted to an image and struck diagonally pixel by
 * pixel. makeMicIcon wraps the black variant as an icon.
 */
#include "app/tray_art.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/image.h>

namespace velquarin::app {

const wxColour& lowColour() {
  static const wxColour colour(220, 70, 70);
  return colour;
}
const wxColour& highColour() {
  static const wxColour colour(60, 180, 90);
  return colour;
}
const wxColour& hearingColour() {
  static const wxColour colour(60, 130, 246);
  return colour;
}
const wxColour& processingColour() {
  static const wxColour colour(235, 160, 30);
  return colour;
}
const wxColour& neutralColour() {
  static const wxColour colour(90, 90, 90);
  return colour;
}

// Each channel is blended linearly and rounded. At confidence 0.5, red is 220 + (60 − 220) × 0.5 +
// 0.5 = 140.5, stored as 140, giving about (140, 125, 80).
wxColour levelColour(double confidence) {
  double c = confidence;
  if (c > 1) c = 1;
  if (!(c >= 0)) c = 0;  // a NaN confidence reads as the low end
  const auto mix = [c](unsigned char low, unsigned char high) {
    return static_cast<unsigned char>(low + (high - low) * c + 0.5);
  };
  return wxColour(mix(lowColour().Red(), highColour().Red()), mix(lowColour().Green(), highColour().Green()),
                  mix(lowColour().Blue(), highColour().Blue()), 255);
}

namespace {

// Alpha is zeroed explicitly so that any pixel left undrawn stays transparent in the 32-bit
// bitmap.
wxBitmap transparentBitmap(int n) {
  wxImage image(n, n, true);  // cleared to black
  image.InitAlpha();
  std::fill_n(image.GetAlpha(), static_cast<std::size_t>(n) * n, 0);
  return wxBitmap(image, 32);
}

// Shades each pixel by its distance d to the diagonal from (a, a) to (a+e, a+e), which runs from
// 12% to 88% of the side. Within halo, the glyph's alpha fades to leave a clear gap; within half,
// the pixel takes the line colour. Each edge is anti-aliased over one pixel. For n = 16: a = 1.92,
// e = 12.16, halo = 2.0, half = 0.5.
void strikeThrough(wxImage& image, double n, const wxColour& colour) {
  if (!image.HasAlpha()) image.InitAlpha();
  const double a = 0.12 * n;
  const double e = 0.88 * n - a;
  const double halo = std::max(0.09 * n, 1.5) + 0.5;
  const double half = std::max(0.028 * n, 0.5);
  const double denominator = 2 * e * e;
  unsigned char* alpha = image.GetAlpha();
  unsigned char* rgb = image.GetData();
  const int width = image.GetWidth();
  const int height = image.GetHeight();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      // Projects the pixel centre onto the diagonal as a fraction of its length. Clamping makes
      // pixels beyond the ends measure their distance to the end points.
      double t = denominator > 0 ? ((py - a) * e + (px - a) * e) / denominator : 0;
      t = std::clamp(t, 0.0, 1.0);
      const double q = a + e * t;
      const double d = std::sqrt((py - q) * (py - q) + (px - q) * (px - q));
      const double clear = std::clamp(halo - d, 0.0, 1.0);
      if (clear == 0) continue;
      const double line = std::clamp(half + 0.5 - d, 0.0, 1.0);
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      // max keeps the stronger of two values: the line's own coverage, or the glyph's alpha faded
      // by the halo.
      alpha[i] = static_cast<unsigned char>(std::max(line * 255, (1 - clear) * alpha[i]) + 0.5);
      if (line > 0) {
        rgb[3 * i] = colour.Red();
        rgb[3 * i + 1] = colour.Green();
        rgb[3 * i + 2] = colour.Blue();
      }
    }
  }
}

}  // namespace

wxBitmap drawMicBitmap(int size, bool active, const wxColour& colour) {
  const double n = size;
  wxBitmap bitmap = transparentBitmap(size);
  {
    wxMemoryDC dc(bitmap);
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    // Without a graphics context, the bitmap stays fully transparent.
    if (!gc) {
      dc.SelectObject(wxNullBitmap);
      return bitmap;
    }
    gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);

    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(colour));
    gc->DrawRoundedRectangle((n - 0.3 * n) * 0.5, 0.06 * n, 0.3 * n, 0.54 * n, 0.3 * n * 0.1);

    const double lw = std::max(0.022 * n, 1.0);
    wxPen pen(colour, static_cast<int>(lw + 0.5), wxPENSTYLE_SOLID);
    pen.SetCap(wxCAP_BUTT);
    pen.SetJoin(wxJOIN_MITER);
    gc->SetPen(pen);
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    wxGraphicsPath holder = gc->CreatePath();
    holder.MoveToPoint(0.26 * n, 0.6 * n);
    holder.AddLineToPoint(0.26 * n, 0.76 * n);
    holder.AddLineToPoint(0.74 * n, 0.76 * n);
    holder.AddLineToPoint(0.74 * n, 0.6 * n);
    gc->StrokePath(holder);

    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(colour));
    gc->DrawRectangle((n - lw) * 0.5, 0.76 * n, lw, std::max(0.9 * n - 0.76 * n, 1.0));
    gc->DrawRectangle((n - 0.42 * n) * 0.5, 0.9 * n, 0.42 * n, lw);
    // The context and the DC must release the bitmap before it is returned or converted to an
    // image.
    gc.reset();
    dc.SelectObject(wxNullBitmap);
  }
  if (active) return bitmap;

  wxImage image = bitmap.ConvertToImage();
  strikeThrough(image, n, colour);
  return wxBitmap(image, 32);
}

wxIcon makeMicIcon(int size, bool active) {
  wxIcon icon;
  icon.CopyFromBitmap(drawMicBitmap(size, active, *wxBLACK));
  return icon;
}

}  // namespace velquarin::app
