# Si: cubic, a = 5.43094 angstrom
# lattice: diamond (Fd-3m), fcc rule and h+k+l != 4n+2 when all even
# d-spacings computed from the lattice parameter, down to 0.6 angstrom
# columns: d (angstrom)  h k l  multiplicity
3.135555  1 1 1  8
1.920127  2 2 0  12
1.637490  3 1 1  24
1.357735  4 0 0  6
1.245943  3 3 1  24
1.108586  4 2 2  24
1.045185  5 1 1  32  # also 3 3 3
0.960064  4 4 0  12
0.917996  5 3 1  48
0.858707  6 2 0  24
0.828211  5 3 3  24
0.783889  4 4 4  8
0.760484  7 1 1  48  # also 5 5 1
0.725740  6 4 2  48
0.707048  7 3 1  72  # also 5 5 3
0.678867  8 0 0  6
0.663495  7 3 3  24
0.640042  8 2 2  36  # also 6 6 0
0.627111  7 5 1  56  # also 5 5 5
0.607198  8 4 0  24
