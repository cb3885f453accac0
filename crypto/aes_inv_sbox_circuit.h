// The AES inverse S-box (InvSubBytes) as a Boolean circuit on bit planes, for
// bit-sliced decryption: every operation acts on all byte lanes of a word at
// once, with no table and no branch on the data, so its time does not depend
// on the bytes it substitutes.
//
// Inversion in GF(2^8) goes through the tower GF(((2^2)^2)^2). Its nonlinear
// middle (nine products, the inversion in GF(2^4), eighteen products) is the
// one of J. Boyar and R. Peralta's small forward S-box circuit ("A new
// combinational logic minimization technique with applications to
// cryptology", 2010); it only inverts in the field, so it serves this
// direction too. The linear parts around it (the input layer, which merges
// the inverse affine map with the change of basis; the sums between the first
// products and the inversion; the output layer) were derived for this
// direction and shortened with Boyar and Peralta's distance heuristic for XOR
// networks that share sub-sums. The affine map's constant costs no gate: it
// rides on operands taken in complement (XNOR for XOR), chosen so that the
// complements cancel in the output layer, and on the sums after the first
// products. The crypto tests check the circuit on all 256 inputs.
//
// 114 gates: 75 XOR, 7 XNOR, 32 AND.
#pragma once

// x[i] holds bit i (weight 2^i) of every byte lane; replaces each byte by InvSubBytes of it.
template <class W>
[[gnu::always_inline]] inline void aes_inv_sbox_circuit(W x[8]) {
  const W x0 = x[0];
  const W x1 = x[1];
  const W x2 = x[2];
  const W x3 = x[3];
  const W x4 = x[4];
  const W x5 = x[5];
  const W x6 = x[6];
  const W x7 = x[7];

  // Input layer: the eighteen multiplier operands, each an XOR of input bits
  // or its complement (the inverse affine map and the change to the tower
  // basis folded together).
  const W t0 = ~(x4 ^ x6);
  const W t1 = x0 ^ x1;
  const W t2 = x3 ^ x4;
  const W t3 = ~(x6 ^ x7);
  const W t4 = t0 ^ t1;
  const W t5 = x5 ^ t4;
  const W t6 = ~(x0 ^ t2);
  const W t7 = x7 ^ t0;
  const W t8 = x2 ^ t1;
  const W t9 = ~(t5 ^ t8);
  const W t10 = t0 ^ t3;
  const W t11 = t6 ^ t8;
  const W t12 = t2 ^ t3;
  const W t13 = t2 ^ t4;
  const W t14 = t1 ^ t3;
  const W t15 = ~(x1 ^ t6);
  const W t16 = t7 ^ t8;
  const W t17 = t7 ^ t9;
  const W t18 = t9 ^ t11;
  const W t19 = t6 ^ t7;

  // Nine products of operand pairs.
  const W p0 = t14 & t9;
  const W p1 = t10 & t7;
  const W p2 = t4 & t17;
  const W p3 = t15 & t18;
  const W p4 = t0 & t6;
  const W p5 = t13 & t5;
  const W p6 = t2 & t16;
  const W p7 = t12 & t11;
  const W p8 = t3 & t19;

  // The four bits of the GF(2^4) value to invert: sums of the products and of
  // input bits.
  const W d0 = p6 ^ p8;
  const W d1 = t5 ^ p3;
  const W d2 = p6 ^ p7;
  const W d3 = p5 ^ d0;
  const W d4 = ~(d1 ^ d3);
  const W d5 = x1 ^ d2;
  const W d6 = t19 ^ p0;
  const W d7 = d1 ^ d5;
  const W d8 = p4 ^ d7;
  const W d9 = p1 ^ d6;
  const W d10 = d5 ^ d9;
  const W d11 = ~(x2 ^ d10);
  const W d12 = p2 ^ d0;
  const W d13 = t3 ^ d12;
  const W d14 = d6 ^ d13;

  // Inversion in GF(2^4), with the sums of its result bits the second
  // multiplications need.
  const W m25 = d11 ^ d14;
  const W m26 = d11 & d8;
  const W m27 = d4 ^ m26;
  const W m28 = m25 & m27;
  const W m29 = m28 ^ d14;
  const W m30 = d8 ^ d4;
  const W m31 = d14 ^ m26;
  const W m32 = m31 & m30;
  const W m33 = m32 ^ d4;
  const W m34 = d8 ^ m33;
  const W m35 = m27 ^ m33;
  const W m36 = d4 & m35;
  const W m37 = m36 ^ m34;
  const W m38 = m27 ^ m36;
  const W m39 = m29 & m38;
  const W m40 = m25 ^ m39;
  const W m41 = m40 ^ m37;
  const W m42 = m29 ^ m33;
  const W m43 = m29 ^ m40;
  const W m44 = m33 ^ m37;
  const W m45 = m42 ^ m41;

  // Eighteen products of the inverse with the operands.
  const W z0 = m44 & t9;
  const W z1 = m37 & t7;
  const W z2 = m33 & t17;
  const W z3 = m43 & t18;
  const W z4 = m40 & t6;
  const W z5 = m29 & t5;
  const W z6 = m42 & t16;
  const W z7 = m45 & t11;
  const W z8 = m41 & t19;
  const W z9 = m44 & t14;
  const W z10 = m37 & t10;
  const W z11 = m33 & t4;
  const W z12 = m43 & t15;
  const W z13 = m40 & t0;
  const W z14 = m29 & t13;
  const W z15 = m42 & t2;
  const W z16 = m45 & t12;
  const W z17 = m41 & t3;

  // Output layer: each result bit is a sum of those products, and of inverse
  // bits where a complemented operand leaves its trace.
  const W o0 = z6 ^ z15;
  const W o1 = z13 ^ o0;
  const W o2 = z12 ^ z16;
  const W o3 = o1 ^ o2;
  const W o4 = z8 ^ o3;
  const W o5 = z5 ^ m29;
  const W o6 = z2 ^ o4;
  const W o7 = z3 ^ z4;
  const W o8 = z10 ^ o6;
  const W o9 = o4 ^ o5;
  const W o10 = z9 ^ z17;
  const W o11 = z1 ^ o7;
  const W o12 = z3 ^ o9;
  const W o13 = z14 ^ o8;
  const W o14 = o11 ^ o13;
  const W o15 = z7 ^ o3;
  const W o16 = o7 ^ o15;
  const W o17 = z0 ^ o12;
  const W o18 = z0 ^ o6;
  const W o19 = o11 ^ o17;
  const W o20 = z15 ^ o10;
  const W o21 = z11 ^ o20;
  const W o22 = o2 ^ o14;
  const W o23 = o10 ^ o22;
  const W o24 = z11 ^ o14;
  const W o25 = z13 ^ o24;
  const W o26 = o16 ^ o24;
  const W o27 = z14 ^ o19;
  const W o28 = z16 ^ z17;
  const W o29 = o26 ^ o27;
  const W o30 = o28 ^ o29;

  x[0] = o21;
  x[1] = o16;
  x[2] = o19;
  x[3] = o30;
  x[4] = o18;
  x[5] = o25;
  x[6] = o23;
  x[7] = o12;
}
