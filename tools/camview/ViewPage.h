// camview's page: the HTML, style and script the browser is given at "/", all in one.
#pragma once

namespace camview {

// The page: shows every block the server lists, each with its newest frame drawn from the live
// feed, its geometry, format, rates, sequence, drops and writer, and a count of the frames drawn
// (the element "frames-shown"). It loads nothing but what this server serves.
extern const char kViewPage[];

}  // namespace camview
