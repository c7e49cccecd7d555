// The tray icon's pictures, drawn at run time: a microphone glyph in one
// colour on a transparent square, struck through for the muted and
// microphone-less states.
#pragma once

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/icon.h>

namespace velquarin::app {

const wxColour& lowColour();
const wxColour& highColour();
const wxColour& hearingColour();
const wxColour& processingColour();
const wxColour& neutralColour();

// Between lowColour (confidence 0) and highColour (1); clamped to 0..1.
wxColour levelColour(double confidence);

// A size x size bitmap with alpha; inactive adds the diagonal strike.
wxBitmap drawMicBitmap(int size, bool active, const wxColour& colour);

// The black glyph as an icon.
wxIcon makeMicIcon(int size, bool active);

}  // namespace velquarin::app
