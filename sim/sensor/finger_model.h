// The virtual finger: a print grown the way synthetic-fingerprint generators
// grow one, and its impression on the sensor at each placement.
//
// A finger has a pattern class (arch, loop, whorl) whose cores and deltas fix
// an orientation field (the zero-pole model: half the sum of the angles to
// the cores minus half the sum of the angles to the deltas; an arch has none
// and bends its ridges over a hump instead), and a ridge period of a 500 dpi
// sensor that varies slowly between about 8.5 and 10.5 pixels. The ridges
// are grown from noise by filtering again and again along the local
// orientation (an even Gabor filter tuned to the local period) and clipping,
// so that ridges end and fork where the noise left them to.
//
// Growing the print costs tens of milliseconds and happens once per finger;
// an impression (shift, rotation, contact area, pressure, moisture) costs
// a few milliseconds and is made when the finger is placed.
//
// Image coordinates throughout: 300 x 300, row 0 at the top, as the library
// delivers an image.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sn::sim {

constexpr int kImageRows = 300;
constexpr int kImageColumns = 300;

enum class PatternClass { Arch, LeftLoop, RightLoop, Whorl };

// "arch", "left loop", "right loop", "whorl".
std::string_view patternClassName(PatternClass patternClass);

// The ready fingers take the classes in turn: finger seed 1 a right loop,
// 2 a whorl, 3 an arch, 4 a left loop, 5 a right loop again, and so on.
PatternClass patternClassOf(std::uint64_t fingerSeed);

struct SingularPoint {
  enum class Kind { Core, Delta };
  Kind kind = Kind::Core;
  double row = 0;     // image coordinates of a centred placement; may lie
  double column = 0;  // outside the image (a whorl's deltas often do)
};

// How the finger lies on the sensor for one placement.
struct Placement {
  double shiftRows = 0;        // pixels, down
  double shiftColumns = 0;     // pixels, right
  double rotationDegrees = 0;  // about the image centre, clockwise on screen
  // 0 a light touch (a small contact area, thin ridges) .. 1 pressed firmly
  // (the contact area covers the sensor, ridges spread).
  double pressure = 1;
  // -1 dry (broken, faint ridges) .. 0 normal .. +1 wet (thick ridges that
  // run into the valleys).
  double moisture = 0;
};

// The finger pressed firmly, centred and straight, neither dry nor wet.
Placement centredPlacement();

// Placement number n (1-based) of a finger: a shift of at most 40 pixels
// either way and a rotation of at most 22 degrees, most placements well
// within that; a pressure of 0.5 to 1 and a moisture of -0.5 to 0.5; fixed
// by the finger seed and n.
Placement placementOf(std::uint64_t fingerSeed, std::uint64_t placementNumber);

class VirtualFinger {
 public:
  // Grows the finger's print (tens of milliseconds).
  explicit VirtualFinger(std::uint64_t fingerSeed);

  std::uint64_t seed() const { return seed_; }
  PatternClass patternClass() const { return patternClass_; }
  // Cores and deltas of the orientation field, for a centred placement.
  const std::vector<SingularPoint>& singularPoints() const { return singular_; }

  // Ridge orientation in radians, 0 to pi, at an image point of a centred
  // placement: 0 ridges run along the rows, pi/2 down the columns.
  double ridgeOrientation(double row, double column) const;
  // Ridge period in pixels at an image point of a centred placement.
  double ridgePeriod(double row, double column) const;

  // The share of the plate's charge the finger takes from each pixel at a
  // placement: kImageRows x kImageColumns in image order. 0 outside the
  // contact area; inside it about 0.1 in valleys and up to 0.8 on ridges.
  std::vector<float> impression(const Placement& placement) const;

  // The grown print of a centred placement, -1 valley .. +1 ridge, in image
  // order; what the ridges were grown to before any placement changes them.
  std::vector<float> ridgeMap() const;

 private:
  // The print is grown on a canvas larger than the image so that a shifted
  // and rotated placement still finds print under every pixel.
  static constexpr int kMargin = 60;
  static constexpr int kCanvas = kImageRows + 2 * kMargin;

  // What the skin is like at a canvas point: the ridge height with its
  // breaks (about -1 valley .. +1 crest), the exponent that sets how wide
  // the ridge is there (about 0.5 .. 2, under 1 wider), how dark it reads
  // (about 1), the skin's fine grain (-1 .. 1) and a pore (0 .. 1 at its
  // middle).
  struct Skin {
    float height = 0;
    float width = 1;
    float tone = 1;
    float grain = 0;
    float pore = 0;
  };

  void growSkin();
  Skin skinAt(double canvasRow, double canvasColumn) const;

  std::uint64_t seed_;
  PatternClass patternClass_;
  std::vector<SingularPoint> singular_;
  double periodBase_ = 9.5;
  std::vector<float> master_;  // kCanvas x kCanvas
  std::vector<Skin> skin_;     // kCanvas x kCanvas
};

// The finger of a seed, grown at the first call in this process and shared
// by every later one (from any thread).
std::shared_ptr<const VirtualFinger> sharedFinger(std::uint64_t fingerSeed);

}  // namespace sn::sim
