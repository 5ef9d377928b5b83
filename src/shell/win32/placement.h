#pragma once
// Where the window goes on its monitor: arithmetic only, so that every screen a user may have
// (125 % and 150 % scaling on a laptop's 1080-line panel, a small 1366 × 768 one, a monitor left of
// or above the primary one) is a row of a table test rather than a machine to find.
#include <algorithm>

namespace zarn::shell::placement {

// A rectangle in physical pixels, as Win32 gives them (right and bottom exclusive).
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  constexpr int width() const { return right - left; }
  constexpr int height() const { return bottom - top; }
  friend bool operator==(const Box&, const Box&) = default;
};

struct Extent {
  int width = 0, height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// What the frame adds around the client area at one DPI: borders, caption.
struct Frame {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Logical pixels (96 to the inch) at `dpi`, rounded as MulDiv rounds.
constexpr int scale(int logical, unsigned dpi) {
  const long long product = static_cast<long long>(logical) * dpi;
  return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}

// The outer size of a client area of `client` logical pixels at `dpi`.
constexpr Extent outer_extent(Extent client, unsigned dpi, Frame frame) {
  return {scale(client.width, dpi) + frame.left + frame.right,
          scale(client.height, dpi) + frame.top + frame.bottom};
}

// `wanted` moved, and shrunk where it must, so that the whole frame lies in `work`: a title bar
// above the screen's top edge cannot be dragged back by the user.
constexpr Box fit_inside(Box wanted, Box work) {
  const int width = std::min(wanted.width(), work.width());
  const int height = std::min(wanted.height(), work.height());
  const int left = std::clamp(wanted.left, work.left, work.right - width);
  const int top = std::clamp(wanted.top, work.top, work.bottom - height);
  return {left, top, left + width, top + height};
}

// A window of `outer` size centred in `work`, then fitted into it.
constexpr Box centred_in(Extent outer, Box work) {
  const int left = work.left + (work.width() - outer.width) / 2;
  const int top = work.top + (work.height() - outer.height) / 2;
  return fit_inside({left, top, left + outer.width, top + outer.height}, work);
}

// The smallest size the user may drag the window to: the configured minimum, but no more than
// three quarters of the work area. At the whole work area the window could not be made smaller
// than the screen at all (1060 × 700 at 150 % is taller than a 1080-line panel's work area).
constexpr Extent minimum_track(Extent min_outer, Box work) {
  return {std::min(min_outer.width, work.width() * 3 / 4), std::min(min_outer.height, work.height() * 3 / 4)};
}

// The outer size a window of `pending` outer size at `from_dpi` takes at `to_dpi`: its client area
// scaled as the system scales it, in the frame of the new DPI, and no larger than `work`, the work
// area of the monitor it is going to (a window dragged onto a panel at a larger scale would
// otherwise overhang it). The system then places it so that it stays under the cursor.
constexpr Extent dpi_scaled(Extent pending, unsigned from_dpi, Frame from_frame, unsigned to_dpi,
                            Frame to_frame, Box work) {
  auto rescale = [&](int physical) {
    const long long product = static_cast<long long>(std::max(physical, 0)) * to_dpi;
    return static_cast<int>((product + from_dpi / 2) / from_dpi);
  };
  const int width =
      rescale(pending.width - from_frame.left - from_frame.right) + to_frame.left + to_frame.right;
  const int height =
      rescale(pending.height - from_frame.top - from_frame.bottom) + to_frame.top + to_frame.bottom;
  return {std::min(width, work.width()), std::min(height, work.height())};
}

}  // namespace zarn::shell::placement
