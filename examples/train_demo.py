"""A short training loop of a small character-level model on random data."""

import random

import ondrel

V, E, S, H, BATCH, STEPS, LR = 27, 10, 3, 64, 32, 50, 0.1

rng = random.Random(0)
T = ondrel.Tensor.randn(V, E)
W1, b1 = ondrel.Tensor.randn(S * E, H), ondrel.Tensor.zeros(1, H)
W2, b2 = ondrel.Tensor.randn(H, V), ondrel.Tensor.zeros(1, V)
params = [T, W1, b1, W2, b2]
contexts = [[rng.randrange(V) for _ in range(S)] for _ in range(512)]
targets = [sum(c) % V for c in contexts]

for step in range(STEPS):
    rows = [rng.randrange(len(contexts)) for _ in range(BATCH)]
    x = ondrel.embedding_concat(T, [i for r in rows for i in contexts[r]], S)
    logits = ((x @ W1 + b1).tanh() @ W2) + b2
    loss = logits.cross_entropy([targets[r] for r in rows])
    for p in params:
        p.zero_grad()
    loss.backward()
    for p in params:
        p.sgd_step(LR)
    if step % 10 == 0 or step == STEPS - 1:
        print(f"step {step:3d}  loss {loss.data[0]:.4f}")
