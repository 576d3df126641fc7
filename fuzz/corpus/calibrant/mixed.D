4.0
# only a comment
  3.1355 1 1 1 8 # trailing

-1
