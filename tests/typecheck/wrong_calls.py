"""Mistakes a type checker must flag (each line marked "error") once it sees
the stubs; tests/test_typing.py holds mypy and pyright to exactly these lines."""

import numpy as np

import kelvor_native

picture = kelvor_native.read_png("photo.png")  # error: a path, not the file's bytes
uv = np.zeros((256, 256, 2), np.float32)
warped = kelvor_native.warp(uv, picture)  # error: the arguments swapped
name: str = kelvor_native.write_png(warped)  # error: PNG bytes, not a str
