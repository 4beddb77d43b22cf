"""Placeholder demo: replaced by the full demo."""
import numpy as np
import pyvorn

rng = np.random.default_rng(0)
x = rng.random((2000, 3))
ans = np.zeros(2000)
pyvorn.vornd3().solve(x, np.ones(2000), x + 2.0, ans)
print(ans[:3])
