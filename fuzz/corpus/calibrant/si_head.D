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
