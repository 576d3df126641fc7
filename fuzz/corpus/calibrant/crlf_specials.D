2.0
1.5
0
nan
inf
