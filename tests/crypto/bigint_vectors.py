#!/usr/bin/python3
"""Differential vectors for the big-integer tests, computed with Python's own
integers from a fixed seed.

Prints one case per line: an operation name, its operands and the expected
results, all in lowercase hex without prefix:
  add A B SUM            sub A B DIFF BORROW    mul A B PRODUCT
  sqr A SQUARE           imul A F PRODUCT       div U V QUOTIENT
  rem U V REMAINDER      modrem M X REMAINDER   barrett M X REMAINDER
  powm M BASE EXP RESULT
`sub` is taken over A's size in 32-bit limbs (borrow 1 when A < B); `rem`
divides by an arbitrary V, `modrem` by a prepared modulus M.
"""

import argparse
import random

LIMB = 32
B = 1 << LIMB
ONES = B - 1


def limbs(x):
    return max(1, (x.bit_length() + LIMB - 1) // LIMB)


def hx(x):
    return format(x, "x")


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def number(self, n):
        """A number of exactly n limbs (n >= 1) in one of several shapes."""
        r = self.r
        shape = r.randrange(8)
        if shape == 0:  # top limb all ones
            x = (ONES << (LIMB * (n - 1))) | r.getrandbits(LIMB * (n - 1))
        elif shape == 1:  # top limb 0x80000000
            x = (0x80000000 << (LIMB * (n - 1))) | r.getrandbits(LIMB * (n - 1))
        elif shape == 2:  # every limb all ones
            x = (1 << (LIMB * n)) - 1
        elif shape == 3:  # sparse: a few single bits under a set top bit
            x = 1 << (LIMB * n - 1 - r.randrange(LIMB))
            for _ in range(r.randrange(4)):
                x |= 1 << r.randrange(LIMB * (n - 1) + 1)
        elif shape == 4:  # small top limb (large normalisation factor)
            x = (r.randrange(1, 16) << (LIMB * (n - 1))) | r.getrandbits(LIMB * (n - 1))
        elif shape == 5:  # limbs drawn from {0, 1, ones}
            x = 0
            for i in range(n):
                x |= r.choice((0, 1, ONES)) << (LIMB * i)
            x |= 1 << (LIMB * n - 1)
        else:
            x = r.getrandbits(LIMB * n) | (1 << (LIMB * n - 1 - r.randrange(LIMB)))
        return x

    def size(self, hi):
        r = self.r
        return r.choice((1, 1, 2, 3, r.randrange(1, hi + 1), r.randrange(1, hi + 1)))

    def operand(self, hi):
        if self.r.randrange(20) == 0:
            return self.r.choice((0, 1, ONES, B))
        return self.number(self.size(hi))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=20240601)
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    g = Gen(args.seed)
    r = g.r
    out = []

    def count(n):
        return max(4, int(n * args.scale))

    hi = 4096 // LIMB + 8
    for _ in range(count(1500)):
        a, b = g.operand(hi), g.operand(hi)
        out.append(f"add {hx(a)} {hx(b)} {hx(a + b)}")
    for _ in range(count(1500)):
        a, b = g.operand(hi), g.operand(hi)
        if r.randrange(3) == 0:
            a, b = max(a, b), min(a, b)
        mod = 1 << (LIMB * limbs(a))
        out.append(f"sub {hx(a)} {hx(b)} {hx((a - b) % mod)} {1 if a < b else 0}")
    for _ in range(count(1500)):
        a, b = g.operand(hi), g.operand(hi)
        out.append(f"mul {hx(a)} {hx(b)} {hx(a * b)}")
    for _ in range(count(1000)):
        a = g.operand(hi)
        out.append(f"sqr {hx(a)} {hx(a * a)}")
    for _ in range(count(500)):
        a = g.operand(hi)
        f = r.choice((0, 1, 2, ONES, r.getrandbits(32)))
        out.append(f"imul {hx(a)} {hx(f)} {hx(a * f)}")

    # Division: random operands, and shapes that drive the quotient estimate
    # to its extremes (quotient limbs of all ones, maximal remainders, a
    # dividend whose top limb equals the divisor's).
    for i in range(count(2000)):
        n = g.size(hi // 2)
        v = g.number(n) if r.randrange(10) else r.choice((1, 2, ONES, B, B + 1))
        m = r.randrange(0, 5) if r.randrange(2) else r.randrange(0, hi // 2)
        kind = i % 5
        if kind == 0:
            u = v * (B ** (m + 1) - 1) + (v - 1)
        elif kind == 1:
            u = v * B ** (m + 1) - 1
        elif kind == 2:
            top = v >> (LIMB * (limbs(v) - 1))
            u = (top << (LIMB * (limbs(v) + m))) | r.getrandbits(LIMB * (limbs(v) + m))
        elif kind == 3:
            u = g.number(limbs(v) + m)
        else:
            u = g.operand(hi)
        op = "div" if r.randrange(2) else "rem"
        out.append(f"{op} {hx(u)} {hx(v)} {hx(u // v if op == 'div' else u % v)}")

    def modulus(bits_hi):
        n = r.randrange(1, bits_hi // LIMB + 1)
        return g.number(n)

    for _ in range(count(600)):
        m = modulus(4096)
        x = r.getrandbits(r.randrange(1, 2 * m.bit_length() + 64))
        out.append(f"modrem {hx(m)} {hx(x)} {hx(x % m)}")

    # Barrett: x below b^2k mostly (the reduction proper), some above (the
    # division fallback), and one x of more than 2000 limbs.
    for i in range(count(1800)):
        m = modulus(4096)
        k = limbs(m)
        if i % 6 == 5:
            x = g.number(r.randrange(2 * k + 1, 4 * k + 3))
        elif i % 6 == 4:
            x = m * m - r.randrange(1, 3)  # the largest products met in practice
        elif i % 6 == 3:
            x = (1 << (LIMB * 2 * k)) - 1 - r.getrandbits(LIMB)  # just below b^2k
        else:
            x = g.number(r.randrange(1, 2 * k + 1))
        out.append(f"barrett {hx(m)} {hx(x)} {hx(x % m)}")
    m = g.number(128)
    x = g.number(2100)
    out.append(f"barrett {hx(m)} {hx(x)} {hx(x % m)}")

    # Modular exponentiation, 512 to 4096 bits.
    sizes = (512, 1024, 1536, 2048, 3072, 4096)

    def pow_modulus(bits):
        n = bits // LIMB
        kind = r.randrange(4)
        if kind == 0:
            m = (ONES << (LIMB * (n - 1))) | r.getrandbits(LIMB * (n - 1))
        elif kind == 1:
            m = (1 << bits) - 1 - 2 * r.getrandbits(16)
        else:
            m = r.getrandbits(bits) | (1 << (bits - 1))
        return m | 1

    def base_for(m):
        kind = r.randrange(6)
        if kind == 0:
            return r.choice((0, 1, 2, m - 1))
        if kind == 1:
            return m + r.getrandbits(m.bit_length())  # not reduced
        return r.randrange(m)

    for e in (1, 3, 65537):
        for _ in range(count(60)):
            m = pow_modulus(r.choice(sizes))
            b = base_for(m)
            out.append(f"powm {hx(m)} {hx(b)} {hx(e)} {hx(pow(b, e, m))}")
    # Random exponents, odd and even, short and full length; the 4096-bit
    # full-length ones are the slow cases, so only a few.
    for bits in sizes:
        for _ in range(max(1, int(4 * args.scale))):
            m = pow_modulus(bits)
            b = base_for(m)
            e = r.getrandbits(r.randrange(2, bits + 1)) | 1
            if r.randrange(4) == 0:
                e &= ~1
            out.append(f"powm {hx(m)} {hx(b)} {hx(e)} {hx(pow(b, e, m))}")
    for _ in range(count(40)):
        m = pow_modulus(r.choice((512, 1024)))
        b = base_for(m)
        e = r.choice((0, 2, 4, 1 << 32, (1 << 33) - 1, r.getrandbits(40)))
        out.append(f"powm {hx(m)} {hx(b)} {hx(e)} {hx(pow(b, e, m))}")

    print("\n".join(out))


if __name__ == "__main__":
    main()
