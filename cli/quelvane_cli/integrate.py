"""`quelvane integrate`: stream a list of images through the batch engine and
write one text file per image.

Files are written by IntegrationResult.save: 1-D files hold the columns
radial, intensity[, error]; 2-D files hold chi, radial, intensity[, error],
one line per (azimuthal, radial) bin, azimuthal bins outermost; the azimuthal
bins cut the full circle (chi from -180 to 180 degrees) into equal parts (the
histogram method bins the radius only: its 2-D files have the 1-D columns).
Each file starts with a "#" header giving the source image, the geometry and
the settings.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

from .errors import CommandError

FULL_CIRCLE = (-math.pi, math.pi)  # azimuthal window of 2-D maps (rad)

UNIT_LABELS = {"2th_deg": "2theta (deg)", "2th_rad": "2theta (rad)",
               "q_A^-1": "q (1/A)", "q_nm^-1": "q (1/nm)"}


def output_names(files: list[str], suffix: str) -> list[str]:
    """One output file name per input (its stem + suffix); names must not collide."""
    names = [_stem(f) + suffix for f in files]
    seen: dict[str, str] = {}
    for name, source in zip(names, files):
        if name in seen and seen[name] != source:
            raise CommandError(
                f"'{seen[name]}' and '{source}' would both be written to {name}; "
                "integrate them in separate runs")
        seen[name] = source
    return names


def _stem(source: str) -> str:
    """The output name's stem: the file's, and for a frame of an HDF5 stack
    ("scan.h5::/entry/data/data[7]") the file's with the frame number."""
    file_part, sep, dataset = source.partition("::")
    stem = Path(file_part).stem
    if sep and dataset.endswith("]") and "[" in dataset:
        index = dataset[dataset.rindex("[") + 1:-1]
        if index.isdigit():
            stem += f"_{int(index):05d}"
    return stem


def header_lines(args, unit: str) -> list[str]:
    """The settings part of every output header (the source line goes first)."""
    lines = [f"poni file: {args.poni}"]
    lines += [f"  {ln}" for ln in _content_lines(args.poni)]
    lines += [
        f"method: {args.method}",
        f"unit: {unit}",
        f"radial bins: {args.npt}",
    ]
    if args.npt_azim:
        lines.append(f"azimuthal bins: {args.npt_azim} (chi from -180 to 180 deg)")
    lines.append(f"mask: {args.mask or 'none'}")
    lines.append("polarization factor: "
                 + ("none" if args.polarization is None else repr(args.polarization)))
    lines.append(f"errors: {'yes' if args.errors else 'no'}")
    return lines


def _content_lines(path) -> list[str]:
    """A text file's non-comment, non-empty lines, copied into the headers as they
    stand (the numbers are read by the library when the integrator is made)."""
    text = Path(path).read_text(encoding="utf-8", errors="replace")
    return [ln.strip() for ln in text.splitlines() if ln.strip() and not ln.startswith("#")]


def integrate_files(args) -> int:
    import quelvane

    try:
        integrator = quelvane.Integrator(args.poni, method=args.method, unit=args.unit,
                                         polarization_factor=args.polarization)
    except (ValueError, TypeError) as exc:
        raise CommandError(str(exc)) from None
    if args.mask:
        try:
            integrator.set_mask(args.mask)
        except ValueError as exc:
            raise CommandError(str(exc)) from None
    unit = integrator.get_unit()
    wavelength = integrator.poni["wavelength"]
    if unit.startswith("q") and not wavelength > 0:
        raise CommandError(f"{args.poni} gives no wavelength, which unit {unit} needs")
    # A 3-D HDF5 dataset stands for one image per frame, as in the batch itself.
    args.files = quelvane.expand_stacks(args.files)
    names = output_names(args.files, ".dat")
    try:
        args.output.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CommandError(f"cannot create {args.output}: {exc.strerror or exc}") from None

    two_d = args.npt_azim is not None
    try:
        if two_d:
            stream = integrator.batch2d_iter(args.files, args.npt, args.npt_azim, args.errors,
                                             azimuthal_range=FULL_CIRCLE,
                                             num_workers=args.workers,
                                             num_threads=args.threads)
        else:
            stream = integrator.batch1d_iter(args.files, args.npt, args.errors,
                                             num_workers=args.workers,
                                             num_threads=args.threads)
    except ValueError as exc:
        raise CommandError(str(exc)) from None

    try:
        from tqdm import tqdm
    except ImportError:  # no progress bar without tqdm
        tqdm = _NoBar

    failures: list[tuple[str, str]] = []
    done = 0
    radial_label = UNIT_LABELS.get(unit, unit)
    settings = header_lines(args, unit)
    with tqdm(total=len(args.files), unit="frame", disable=args.quiet, file=sys.stderr,
              desc="integrating", dynamic_ncols=True) as bar:
        for index, item in enumerate(stream):
            source, out = args.files[index], args.output / names[index]
            done += 1
            bar.update(1)
            if item.is_err():
                failures.append((source, item.error))
                continue
            result = item.result
            header = [f"quelvane integrate: {source}"] + settings
            if two_d and result.azimuthal_array is None and args.npt_azim != 1:
                header.append("the histogram method has no azimuthal bins")
            try:
                result.save(out, header=header, radial_label=radial_label)
            except OSError as exc:
                failures.append((source, f"cannot write {out}: {exc.strerror or exc}"))
            except ValueError as exc:
                failures.append((source, str(exc)))
    # A worker that stopped abnormally leaves the rest of the stream empty.
    for source in args.files[done:]:
        failures.append((source, "not integrated (the batch stopped early)"))

    written = len(args.files) - len(failures)
    print(f"{written} of {len(args.files)} files integrated into {args.output}")
    if failures:
        print(f"{len(failures)} failed:", file=sys.stderr)
        for source, error in failures:
            print(f"  {source}: {error}", file=sys.stderr)
        return 1
    return 0


class _NoBar:
    """Stands in for tqdm when it is not installed."""

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n=1):
        pass
