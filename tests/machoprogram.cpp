// SPDX-License-Identifier: GPL-3.0-or-later
// The smallest program for a Mach-O link: it only carries the version block
// linked in beside it, for the reader to find.
int main() { return 0; }
