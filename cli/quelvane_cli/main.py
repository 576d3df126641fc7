"""The `quelvane` command: integrate detector images, calibrate a geometry.

Errors in the input end the command with one line on standard error, of the
form "quelvane <command>: error: <what went wrong>", and exit status 2 for
usage errors, 1 for everything else (including files that failed to
integrate).
"""

from __future__ import annotations

import argparse
import decimal
import math
import re
import sys
from pathlib import Path

from . import __version__
from .errors import CommandError
from .integrate import integrate_files

EXIT_FAILURE = 1
EXIT_USAGE = 2


# ------------------------------------------------------------------ parsing

# Decimal exponent of each length unit.
_LENGTH_UNITS = {"m": 0, "mm": -3, "um": -6, "µm": -6, "nm": -9, "a": -10, "å": -10,
                 "angstrom": -10}


def length(text: str) -> float:
    """A positive length: metres, or a number with a unit (0.7A, 172um, 0.2m)."""
    match = re.fullmatch(r"\s*([-+0-9.eE]+)\s*([a-zA-Zµå]*)\s*", text)
    if match is None:
        raise argparse.ArgumentTypeError(f"not a length: {text!r}")
    number, unit = match.groups()
    try:
        # Scaled in decimal, so 172um is exactly the double nearest 172e-6.
        value = float(decimal.Decimal(number).scaleb(_LENGTH_UNITS[unit.lower() or "m"]))
    except (decimal.InvalidOperation, KeyError):
        raise argparse.ArgumentTypeError(
            f"not a length: {text!r} (use metres or a unit: m, mm, um, nm, A)") from None
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"length must be positive: {text!r}")
    return value


def _checked(text: str, convert, kind: str, accept, rule: str):
    """`convert(text)`, refused with "not {kind}" or "{rule}" as argparse wants."""
    try:
        value = convert(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not {kind}: {text!r}") from None
    if not accept(value):
        raise argparse.ArgumentTypeError(f"{rule}: {text!r}")
    return value


def positive_int(text: str) -> int:
    return _checked(text, int, "an integer", lambda v: v > 0, "must be positive")


def fraction(text: str) -> float:
    return _checked(text, float, "a number", lambda v: -1.0 <= v <= 1.0, "must lie between -1 and 1")


class _Parser(argparse.ArgumentParser):
    """argparse with one-line errors (no usage block) and status 2."""

    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quelvane",
        description="Azimuthal integration and detector calibration for X-ray powder "
                    "diffraction on area detectors.")
    parser.add_argument("--version", action="version", version=f"quelvane {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    integ = sub.add_parser(
        "integrate", help="integrate images to 1-D patterns or 2-D maps",
        description="Integrate detector images (TIFF) with a calibrated geometry and write "
                    "one text file per image into OUTDIR. Images are processed in parallel "
                    "and streamed; failed files are listed at the end.")
    integ.add_argument("files", nargs="+", metavar="FILE",
                       help="images: TIFF, CBF, EDF, or HDF5 datasets as file.h5::/entry/data/data "
                            "(a 3-D dataset gives one output file per frame)")
    integ.add_argument("--poni", required=True, metavar="PONI", help="geometry (PONI file)")
    integ.add_argument("-o", "--output", required=True, metavar="OUTDIR", type=Path,
                       help="directory for the output files (created if missing)")
    integ.add_argument("--mask", metavar="MASK", help="mask TIFF (non-zero = masked)")
    integ.add_argument("--method", default="pixel_split",
                       help="pixel_split (default), counting, histogram or supersampled")
    integ.add_argument("--unit", default="2th_deg",
                       help="radial unit: 2th_deg (default), 2th_rad, q_A^-1 or q_nm^-1")
    integ.add_argument("--npt", type=positive_int, default=1000, metavar="N",
                       help="number of radial bins (default 1000)")
    integ.add_argument("--npt-azim", type=positive_int, metavar="M",
                       help="number of azimuthal bins: write 2-D maps instead of patterns")
    integ.add_argument("--errors", action="store_true",
                       help="add a column of Poisson error estimates")
    integ.add_argument("--polarization", type=fraction, metavar="F",
                       help="polarization factor (-1 to 1); no correction by default")
    integ.add_argument("--workers", type=positive_int, metavar="W",
                       help="files integrated at once (default: from the CPU count)")
    integ.add_argument("--threads", type=positive_int, metavar="T",
                       help="threads per file (default 2)")
    integ.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    integ.set_defaults(run=integrate_files)

    cal = sub.add_parser(
        "calibrate", help="calibrate the detector geometry from a calibrant image",
        description="Pick peaks on a calibrant image, find the detector geometry "
                    "automatically, refine it, and write it as a PONI file.")
    cal.add_argument("image", metavar="IMAGE", help="calibrant image (TIFF, CBF, EDF, file.h5::/dataset, or .npy)")
    cal.add_argument("--calibrant", required=True, metavar="NAME_OR_D_FILE",
                     help="calibrant name (LaB6, CeO2, Si) or a .D file of d-spacings")
    cal.add_argument("--wavelength", required=True, type=length, metavar="W",
                     help="X-ray wavelength in metres, or with a unit (0.7A)")
    cal.add_argument("--pixel", required=True, type=length, metavar="P",
                     help="pixel size along rows in metres, or with a unit (172um)")
    cal.add_argument("--pixel2", type=length, metavar="P2",
                     help="pixel size along columns (default: same as --pixel)")
    cal.add_argument("--method", default="auto", choices=["radial", "ransac", "grid", "auto"],
                     help="which automatic starts to try: auto (default) tries radial and "
                          "ransac, and grid when they give nothing; every start is polished "
                          "and only a geometry the image bears out is kept")
    cal.add_argument("--mask", metavar="MASK", help="mask TIFF (non-zero = masked)")
    cal.add_argument("--fix", default="wavelength,rot3", metavar="NAMES",
                     help="comma-separated parameters held fixed (default wavelength,rot3; "
                          "'' frees all)")
    cal.add_argument("--threshold", type=float, default=3.0, metavar="K",
                     help="peaks must stand K (robust) standard deviations above the "
                          "local background (default 3)")
    cal.add_argument("--log", action="store_true",
                     help="pick peaks on log(1 + intensity), for images whose intensity spans "
                          "decades (small-angle patterns)")
    cal.add_argument("--keep-negative", action="store_true",
                     help="do not mask pixels below zero (by default they are taken as the "
                          "gaps and dead pixels of a counting detector)")
    cal.add_argument("--no-polish", action="store_true",
                     help="skip the final refinement on all peaks")
    cal.add_argument("-o", "--output", required=True, metavar="PONI", type=Path,
                     help="PONI file to write")
    cal.set_defaults(run=run_calibrate)
    return parser


# ---------------------------------------------------------------- commands


def run_calibrate(args) -> int:
    import numpy as np

    from . import calibrants
    from .calibration import calibrate
    from .images import read_image
    from .poni import describe, write_poni

    calibrant = calibrants.load(args.calibrant)
    image = read_image(args.image)
    mask = read_image(args.mask) if args.mask else None
    if mask is not None and mask.shape != image.shape:
        raise CommandError(f"the mask is {mask.shape[0]} x {mask.shape[1]} pixels, the image "
                           f"{image.shape[0]} x {image.shape[1]}")
    if not args.keep_negative and (image < 0).any():
        # Taken before the log scale below hides them.
        negative = image < 0
        mask = negative if mask is None else ((mask != 0) | negative)
    if args.log:
        image = np.log1p(np.clip(image, 0.0, None))
    fix = [name.strip() for name in args.fix.split(",") if name.strip()]
    pixel2 = args.pixel2 if args.pixel2 is not None else args.pixel
    try:
        report = calibrate(image, calibrant, args.wavelength, args.pixel, pixel2,
                           method=args.method, mask=mask, fix=fix, polish=not args.no_polish,
                           threshold_factor=args.threshold,
                           negative_is_gap=not args.keep_negative)
    except ValueError as exc:
        raise CommandError(f"calibration failed: {exc}") from None

    rings = [ring for ring in report.ring_of_peak if ring is not None]
    comments = [
        f"Calibrated by quelvane calibrate from {args.image}",
        f"calibrant {calibrant.name}, method {args.method} (start: {report.start}), "
        f"{report.n_peaks} peaks, rms residual {report.rms_rad:.3e} rad",
    ]
    try:
        write_poni(args.output, report.poni, comments)
    except OSError as exc:
        raise CommandError(f"cannot write {args.output}: {exc.strerror or exc}") from None

    print(f"calibrant {calibrant.name}: {report.n_peaks} peaks, {len(rings)} of them "
          f"on {len(set(rings))} rings ({report.peak_fraction_on_rings:.0%}, chance "
          f"{report.chance_fraction:.0%}); {report.rings_seen} of {report.rings_predicted} "
          f"predicted rings seen")
    for label, value in describe(report.poni):
        print(f"  {label:<17}{value}")
    print(f"  {'rms residual':<17}{report.rms_rad:.3e} rad "
          f"({math.degrees(report.rms_rad):.2e} deg, {report.rms_px:.2f} px)")
    print(f"geometry written to {args.output}")
    return 0


def main(argv=None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    prog = f"quelvane {args.command}"
    try:
        return args.run(args)
    except CommandError as exc:
        print(f"{prog}: error: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:  # the reader of our output went away (e.g. `| head`)
        sys.stdout = None
        return EXIT_FAILURE
    except Exception as exc:  # anything unforeseen still ends in one line
        print(f"{prog}: error: {type(exc).__name__}: {exc}", file=sys.stderr)
        return EXIT_FAILURE
    except BaseException as exc:
        if isinstance(exc, (SystemExit, GeneratorExit)):
            raise
        # quelvane's internal-fault exception derives from BaseException.
        print(f"{prog}: internal error: {type(exc).__name__}: {exc}", file=sys.stderr)
        return EXIT_FAILURE


if __name__ == "__main__":
    raise SystemExit(main())
