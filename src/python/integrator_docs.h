// Docstrings of the Integrator class, in Markdown. A method with arguments
// gets its text signature (the "name(...)\n--\n\n" line inspect.signature
// reads) from its Signature, so its text here is the body alone; the others
// start with theirs.
#pragma once

namespace quelvane::python::docs {

// The class text has no "name(...)\n--\n\n" line and is laid out in Markdown sections (Arguments,
// Raises, Example). The method and unit names listed here recur in from_poni_dict, set_method,
// set_unit and get_unit, so a change to one list belongs in each.
inline constexpr const char integrator_class[] =
    "Azimuthal integrator for one detector geometry.\n\n"
    "# Arguments\n\n"
    "* `poni_path` - Path to a PONI geometry file\n"
    "* `method` - \"pixel_split\" (default), \"counting\", \"histogram\" or \"supersampled\"\n"
    "* `polarization_factor` - Polarization factor (optional; no correction when None)\n"
    "* `n_ss` - Sub-pixels per pixel side for \"supersampled\" (default 5)\n"
    "* `unit` - Radial unit: \"2th_rad\" (default), \"2th_deg\", \"q_A^-1\" or \"q_nm^-1\"\n"
    "* `radial_range` - (min, max) radial range in the chosen unit (optional)\n\n"
    "# Raises\n\n"
    "ValueError if the PONI file cannot be read or the method or unit is unknown.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\", method=\"pixel_split\", unit=\"q_nm^-1\")\n```\n";

// The text states that missing keys become 0.0. The example gives six of the nine keys, so rot1,
// rot2 and rot3 are 0.0 there, which describes an unrotated detector.
inline constexpr const char from_poni_dict[] =
    "Create an Integrator from a PONI dictionary.\n\n"
    "# Arguments\n\n"
    "* `poni_dict` - Dictionary with the keys \"pixel1\", \"pixel2\", \"distance\", \"poni1\", \"poni2\",\n"
    "  \"rot1\", \"rot2\", \"rot3\" and \"wavelength\" (metres and radians; missing keys are 0.0)\n"
    "* `method` - \"pixel_split\" (default), \"counting\", \"histogram\" or \"supersampled\"\n"
    "* `polarization_factor` - Polarization factor (optional)\n"
    "* `n_ss` - Sub-pixels per pixel side for \"supersampled\" (default 5)\n"
    "* `unit` - Radial unit: \"2th_rad\" (default), \"2th_deg\", \"q_A^-1\" or \"q_nm^-1\"\n"
    "* `radial_range` - (min, max) radial range in the chosen unit (optional)\n\n"
    "# Returns\n\nA new Integrator.\n\n"
    "# Raises\n\n"
    "TypeError if a value cannot be converted to float; ValueError for an unknown method or unit.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\n"
    "poni = {\"distance\": 0.1, \"poni1\": 0.05, \"poni2\": 0.05, \"pixel1\": 1e-4, \"pixel2\": 1e-4,\n"
    "        \"wavelength\": 1e-10}\n"
    "ai = quelvane.Integrator.from_poni_dict(poni, method=\"counting\")\n```\n";

// It starts with the summary because integrate1d has arguments and gets its signature line from
// its Signature. The error_model entry states that errors are returned whenever error_model is
// given, even with errors=False.
inline constexpr const char integrate1d[] =
    "Perform 1D radial integration.\n\n"
    "# Arguments\n\n"
    "* `image` - Path to a TIFF file, or a 2D float64 NumPy array (C-contiguous)\n"
    "* `n_points` - Number of radial bins (> 0)\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `azimuthal_std` - Also compute the azimuthal spread of each radial bin (default False)\n"
    "* `normalization_factor` - Monitor or exposure: intensities and errors are divided by it (> 0)\n"
    "* `error_model` - \"poisson\" (as errors=True), \"azimuthal\" (from the spread of the pixels in\n"
    "  each bin) or a 2-D array of per-pixel variances; errors are returned when given\n"
    "* `azimuthal_range` - Optional (min, max) in radians: only pixels whose centre chi lies in this\n"
    "  sector (taken modulo 2 pi) are integrated\n\n"
    "# Returns\n\n"
    "An IntegrationResult with `radial` (bin centres in the current unit) and `intensity`, plus\n"
    "`errors` and `azimuthal_std` when requested.\n\n"
    "# Raises\n\n"
    "ValueError if `n_points` is 0, the image cannot be loaded or the array is not C-contiguous.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "result = ai.integrate1d(\"frame.tif\", 1000, errors=True)\n"
    "print(result.radial[:5], result.intensity[:5])\n```\n";

// In the documented layout, with n_radial 500 and n_azimuthal 36, intensity has 18000 values, and
// radial bin 10 of azimuthal bin 2 sits at 2 * 500 + 10 = 1010. With the histogram method only 500
// values are stated.
inline constexpr const char integrate2d[] =
    "Perform 2D integration.\n\n"
    "# Arguments\n\n"
    "* `image` - Path to a TIFF file, or a 2D float64 NumPy array (C-contiguous)\n"
    "* `n_radial` - Number of radial bins (> 0)\n"
    "* `n_azimuthal` - Number of azimuthal bins (> 0)\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `azimuthal_range` - Optional (min, max) azimuthal window in radians, cut into `n_azimuthal`\n"
    "  equal bins; angles outside it wrap around onto the bins. Default: the full azimuth\n"
    "* `normalization_factor`, `error_model` - as for integrate1d\n\n"
    "# Returns\n\n"
    "An IntegrationResult whose `intensity` is flat with n_radial * n_azimuthal values (radial bin r\n"
    "of azimuthal bin a at index a * n_radial + r; only n_radial values with the histogram method),\n"
    "with `n_radial` and `n_azimuthal` set.\n\n"
    "# Raises\n\n"
    "ValueError if a bin count is 0, the azimuthal range does not satisfy min < max, or the image\n"
    "cannot be loaded.\n\n"
    "# Example\n\n"
    "```python\nimport math\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "cake = ai.integrate2d(\"frame.tif\", 500, 36, azimuthal_range=(-math.pi, math.pi))\n"
    "print(cake.n_radial, cake.n_azimuthal)\n```\n";

// The aliases are listed as case-insensitive, so "PS" or "Hist" select pixel_split or histogram.
// n_ss is stated to matter only for supersampled.
inline constexpr const char set_method[] =
    "Set the integration method.\n\n"
    "# Arguments\n\n"
    "* `method` - \"pixel_split\" (aliases \"pixelsplit\", \"pixelsplitting\", \"ps\"), \"counting\"\n"
    "  (\"count\"), \"histogram\" (\"hist\") or \"supersampled\" (\"supersample\", \"ss\"); case-insensitive\n"
    "* `n_ss` - Sub-pixels per pixel side for \"supersampled\" (default 5; ignored otherwise)\n\n"
    "# Raises\n\n"
    "ValueError for an unknown method, or while a batch operation uses the integrator.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\nai.set_method(\"supersampled\", n_ss=7)\n```\n";

// None is documented as switching the correction off. The range -1 to 1 is given as typical, not
// as a limit.
inline constexpr const char set_polarization_factor[] =
    "Set the polarization correction factor.\n\n"
    "# Arguments\n\n"
    "* `polarization_factor` - Factor (typically between -1 and 1), or None to disable the correction\n\n"
    "# Raises\n\n"
    "ValueError while a batch operation uses the integrator.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\nai.set_polarization_factor(0.99)\n```\n";

// The q units are documented as needing a positive wavelength, so a geometry without one is
// expected to fail only for those units.
inline constexpr const char set_unit[] =
    "Set the radial unit for integration output.\n\n"
    "# Arguments\n\n"
    "* `unit` - \"2th_rad\", \"2th_deg\", \"q_A^-1\" or \"q_nm^-1\" (case-insensitive; aliases such as\n"
    "  \"q_nm\" are accepted). The q units need a positive wavelength in the geometry\n\n"
    "# Raises\n\n"
    "ValueError for an unknown unit, or while a batch operation uses the integrator.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\nai.set_unit(\"2th_deg\")\n```\n";

// get_unit takes no arguments, so its text opens with its own signature line. The example shows
// the alias "Q_NM" coming back as "q_nm^-1".
inline constexpr const char get_unit[] =
    "get_unit($self)\n--\n\n"
    "Get the current radial unit as a string.\n\n"
    "# Returns\n\n"
    "\"2th_rad\", \"2th_deg\", \"q_A^-1\" or \"q_nm^-1\".\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\", unit=\"Q_NM\")\n"
    "assert ai.get_unit() == \"q_nm^-1\"\n```\n";

// In the example, mask[500:600, :] = 1 marks 100 full rows of 981 pixels, 98100 masked pixels.
// Passing None is documented as clearing the mask, like clear_mask.
inline constexpr const char set_mask[] =
    "Set the mask for the integrator.\n\n"
    "In the mask, non-zero values indicate pixels to be masked (ignored).\n\n"
    "# Arguments\n\n"
    "* `mask` - Path to a TIFF file (str), a 2D NumPy array of dtype uint8 or bool with the image's\n"
    "  shape, or None to clear the mask\n\n"
    "# Raises\n\n"
    "ValueError if the mask file cannot be loaded or if the array has an incorrect shape or type.\n\n"
    "# Example\n\n"
    "```python\nimport numpy as np\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "mask = np.zeros((1043, 981), dtype=np.uint8)\nmask[500:600, :] = 1\nai.set_mask(mask)\n"
    "ai.set_mask(\"mask.tif\")\nai.set_mask(None)\n```\n";

// With no arguments it carries its own signature line. It is documented as failing only while a
// batch operation uses the integrator.
inline constexpr const char clear_mask[] =
    "clear_mask($self)\n--\n\n"
    "Clear the mask from the integrator.\n\n"
    "# Raises\n\n"
    "ValueError while a batch operation uses the integrator.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\nai.clear_mask()\n```\n";

// The `average` argument of the four batch methods.
#define QUELVANE_BATCH_AVERAGE_DOC                                                                    \
    "* `average` - 'mean' (default: the plain integration), 'sigma_clip' or 'median': every image\n" \
    "  averaged as sigma_clip1d / median1d (sigma_clip2d / median2d in 2D) would, with their\n"      \
    "  `threshold`, `max_iter`, `centre` (sigma_clip) and `quantiles` (median); error_model is then\n" \
    "  the clipping's ('poisson' or 'azimuthal'); each BatchResult holds the robust intensity, its\n" \
    "  errors (sigma_clip) and in count_array the pixels kept per bin\n\n"

// The full signature, including everything after *, is written inline, so it must be edited along
// with the parameters. QUELVANE_BATCH_AVERAGE_DOC is spliced in by string-literal concatenation,
// which is why it carries no separators of its own.
inline constexpr const char batch1d[] =
    "batch1d($self, images, n_points, errors=False, num_workers=None, num_threads=None, *, "
    "azimuthal_std=False, normalization_factor=1.0, error_model=None, azimuthal_range=None, "
    "average='mean', threshold=3.0, max_iter=3, centre='median', quantiles=(0.5, 0.5))\n--\n\n"
    "Perform batch 1D integration.\n\n"
    "This is the recommended batch API: files are loaded and integrated on worker threads.\n\n"
    "# Arguments\n\n"
    "* `images` - List of TIFF file paths, or list of 2D float64 NumPy arrays\n"
    "* `n_points` - Number of radial bins (> 0)\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    "* `azimuthal_std` - Also compute the azimuthal spread (default False)\n"
    QUELVANE_BATCH_AVERAGE_DOC
    "# Returns\n\nA list of BatchResult in input order.\n\n"
    "# Example\n\n"
    "```python\nimport numpy as np\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "results = ai.batch1d([\"a.tif\", \"b.tif\"], 1000)\n"
    "frames = [np.load(name) for name in (\"a.npy\", \"b.npy\")]\n"
    "results = ai.batch1d(frames, 1000, num_workers=2)\n```\n";

// Its signature line matches batch1d's except for the name. For a generator input the text states
// that total is 0 and progress returns None, since the length is not known ahead.
inline constexpr const char batch1d_iter[] =
    "batch1d_iter($self, images, n_points, errors=False, num_workers=None, num_threads=None, *, "
    "azimuthal_std=False, normalization_factor=1.0, error_model=None, azimuthal_range=None, "
    "average='mean', threshold=3.0, max_iter=3, centre='median', quantiles=(0.5, 0.5))\n--\n\n"
    "Perform streaming batch 1D integration.\n\n"
    "Results are yielded as each frame completes, in input order. Lists of paths or arrays and\n"
    "generators/iterators are accepted; with a generator `total` is 0 and `progress` returns None.\n\n"
    "# Arguments\n\n"
    "* `images` - List of TIFF paths, list of 2D float64 arrays, or an iterable/generator of either\n"
    "* `n_points` - Number of radial bins (> 0)\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    "* `azimuthal_std` - Also compute the azimuthal spread (default False)\n"
    QUELVANE_BATCH_AVERAGE_DOC
    "# Returns\n\nA BatchIterator yielding BatchResult objects.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "for item in ai.batch1d_iter([\"a.tif\", \"b.tif\"], 1000):\n    print(item.filename, item.is_ok())\n```\n";

// The first parameter is named tiff_paths even though arrays are accepted, and azimuthal_range
// comes before num_workers as a positional parameter, unlike batch1d, where it is keyword-only.
inline constexpr const char batch2d[] =
    "batch2d($self, tiff_paths, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, "
    "num_threads=None, *, normalization_factor=1.0, error_model=None, "
    "average='mean', threshold=3.0, max_iter=3, centre='median', quantiles=(0.5, 0.5))\n--\n\n"
    "Perform batch 2D integration with unified result type.\n\n"
    "This is the recommended batch API for 2D integration.\n\n"
    "# Arguments\n\n"
    "* `tiff_paths` - List of TIFF file paths, or list of 2D float64 NumPy arrays\n"
    "* `n_radial` - Number of radial bins (> 0)\n"
    "* `n_azimuthal` - Number of azimuthal bins (> 0)\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `azimuthal_range` - Optional (min, max) tuple in radians\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    QUELVANE_BATCH_AVERAGE_DOC
    "# Returns\n\nA list of BatchResult in input order.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "results = ai.batch2d([\"a.tif\", \"b.tif\"], 500, 36)\n```\n";

// It names its first parameter images, where batch2d says tiff_paths. Apart from that and the
// name, its signature line matches batch2d's.
inline constexpr const char batch2d_iter[] =
    "batch2d_iter($self, images, n_radial, n_azimuthal, errors=False, azimuthal_range=None, num_workers=None, "
    "num_threads=None, *, normalization_factor=1.0, error_model=None, "
    "average='mean', threshold=3.0, max_iter=3, centre='median', quantiles=(0.5, 0.5))\n--\n\n"
    "Perform streaming batch 2D integration.\n\n"
    "Results are yielded as each frame completes, in input order. Lists of paths or arrays and\n"
    "generators/iterators are accepted; with a generator `total` is 0 and `progress` returns None.\n\n"
    "# Arguments\n\n"
    "* `images` - List of TIFF paths, list of 2D float64 arrays, or an iterable/generator of either\n"
    "* `n_radial` - Number of radial bins (> 0)\n"
    "* `n_azimuthal` - Number of azimuthal bins (> 0)\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `azimuthal_range` - Optional (min, max) tuple in radians\n"
    "* `num_workers` - Number of parallel workers (optional)\n"
    "* `num_threads` - Threads per worker (optional)\n"
    QUELVANE_BATCH_AVERAGE_DOC
    "# Returns\n\nA BatchIterator yielding BatchResult objects.\n\n"
    "# Example\n\n"
    "```python\nimport quelvane\nai = quelvane.Integrator(\"detector.poni\")\n"
    "for item in ai.batch2d_iter([\"a.tif\", \"b.tif\"], 500, 36):\n    print(item.filename, item.is_ok())\n```\n";

// It has no average, threshold or azimuthal_range parameters and does not splice in
// QUELVANE_BATCH_AVERAGE_DOC. The radial field is documented as holding chi bin centres in degrees
// rather than radial values.
inline constexpr const char batch_azimuthal[] =
    "batch_azimuthal($self, images, n_points, radial_range, errors=False, num_workers=None, num_threads=None, *, "
    "normalization_factor=1.0, error_model=None)\n--\n\n"
    "integrate_azimuthal over many images: intensity against chi in degrees over the radial band\n"
    "radial_range = (min, max) of every image, with the arguments and rules of integrate_azimuthal.\n\n"
    "# Arguments\n\n"
    "* `images` - List of TIFF file paths, or list of 2D float64 NumPy arrays\n"
    "* `n_points` - Number of chi bins (> 0)\n"
    "* `radial_range` - (min, max) of the radial unit, min < max\n"
    "* `errors` - Also compute Poisson errors (default False)\n"
    "* `num_workers`, `num_threads` - As for batch1d\n\n"
    "# Returns\n\nA list of BatchResult in input order (radial holds the chi bin centres in degrees).\n";

// Only a short body is given: the arguments are those of batch_azimuthal, and images are accepted
// as for batch1d_iter.
inline constexpr const char batch_azimuthal_iter[] =
    "batch_azimuthal_iter($self, images, n_points, radial_range, errors=False, num_workers=None, "
    "num_threads=None, *, normalization_factor=1.0, error_model=None)\n--\n\n"
    "The streaming form of batch_azimuthal: a BatchIterator yielding BatchResult objects in input\n"
    "order; images as for batch1d_iter (lists of paths or arrays, or an iterable of either).\n";

}  // namespace quelvane::python::docs
