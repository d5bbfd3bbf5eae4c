/*
 * Turns a time or phase into the opacity, angle, scale, lift or colour of one animation frame. The
 * functions keep no state, so equal input gives an equal frame. wrap01 folds phases shifted per
 * arc, leg or dot into one cycle, and easeInOut shapes the ramps at both ends of the live mark's
 * play.
 */
#include "app/ui/kit/mark_phases.h"

#include <cmath>
#include <numbers>

#include "app/ui/kit/qo_theme.h"

namespace torvane::app::ui::phases {

double wrap01(double x) {
  double m = std::fmod(x, 1.0);
  if (m < 0) m += 1.0;
  // Adding 1 to a tiny negative remainder can round to exactly 1.0, which would leave the
  // half-open range.
  if (m >= 1.0) m = 0;
  return m;
}

double easeInOut(double x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // Solve bx(s) = x by bisection (bx is monotonic), then return by(s).
  auto bez = [](double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    if (bez(mid, 0.42, 0.58) < x)
      lo = mid;
    else
      hi = mid;
  }
  return bez((lo + hi) / 2, 0.0, 1.0);
}

// Falls from 0.65 to 0.10 over the first 70 % of the cycle and climbs back over the rest, so the
// wrap is seamless.
double liveDotArcOpacity(double phase, double offset) {
  const double m = wrap01(phase - offset);
  if (m < 0.7) return 0.65 - 0.55 * m / 0.7;
  return 0.10 + 0.55 * (m - 0.7) / 0.3;
}

double liveMarkEnvelope(double t, double T) {
  if (t <= 0.7) return easeInOut(t / 0.7);
  if (t >= T - 0.7) return easeInOut((T - t) / 0.7);
  return 1.0;
}

double liveMarkSwell(double t, double T) { return std::sin(std::numbers::pi * t / T); }

// Each leg lags the one before by 0.8 s; the envelope is 0 at both ends, so no leg starts or stops
// with a jump.
double liveMarkLegDegrees(double t, int leg, double T) {
  return liveMarkEnvelope(t, T) * 5.0 * std::sin(2 * std::numbers::pi * (t - 0.8 * leg) / T);
}

// Blinks once: at 3.47 s the scale is down to 0.08, and from 3.54 s it is 1 again.
double liveMarkEyeScale(double t) {
  if (t >= 3.4 && t < 3.54) return 1 - 0.92 * (1 - std::abs(2 * (t - 3.4) / 0.14 - 1));
  return 1.0;
}

double qoLegPhase(double t, int leg) { return wrap01(t + leg * 0.22 / 1.8); }

double qoLegRadians(double p) { return std::cos(2 * std::numbers::pi * p) * -0.038397243543875255; }

QColor qoLegColor(double p, const QColor& accent) {
  const QColor orange = QColor::fromRgba(kBrandOrange);
  if (p < 0.5) return blend(accent, orange, p / 0.5);
  return blend(orange, accent, (p - 0.5) / 0.5);
}

std::vector<double> dashedRingStarts() {
  std::vector<double> v;
  for (int i = 0;; ++i) {
    const double a = i * 0.26;
    if (!(a < 6.2832)) break;
    v.push_back(a);
  }
  return v;
}

double roomDotLift(double v, int dot) {
  const double phase = wrap01(v - dot * 0.13043478260869565);
  if (phase < 0.3) return phase / 0.3;
  if (phase < 0.6) return 1 - (phase - 0.3) / 0.3;
  return 0;
}

std::vector<Stretch> orbitComet(double progress, double length) {
  std::vector<Stretch> out;
  if (!(length > 0)) return out;
  const double piece = 0.35 * length / 24;
  const double head = wrap01(progress) * length;
  for (int i = 0; i < 24; ++i) {
    const double op = std::pow(1.0 - i / 24.0, 2);
    double end = head - i * piece;
    double start = end - piece;
    // Bring the stretch into 0..L; one that crosses the start is drawn as two parts.
    while (end <= 0) {
      end += length;
      start += length;
    }
    // With length 240 and progress 0.01 the head is at 2.4 and a piece is 3.5 long, so the first
    // starts at -1.1 and splits into 238.9..240 and 0..2.4.
    if (start < 0) {
      out.push_back({start + length, length, op});
      out.push_back({0, end, op});
    } else {
      out.push_back({start, end, op});
    }
  }
  return out;
}

}  // namespace torvane::app::ui::phases
