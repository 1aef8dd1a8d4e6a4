/* addressing.cpp: positions and margins */

#include "quadrix.h"

/* Position-to-margin rule by successive quotients; the caller has checked
   that pos >= 1 and every extent >= 1. */
void qx_pos_to_mar(int *mar, int pos, const int *ext, int n)
{
    // Working from 0 makes remainder and quotient line up: pos 10 with extents 4, 3 gives q = 9,
    // then margin 2, 3. A quotient left after the last extent is dropped, so pos 13 wraps round to
    // 1, 1.
    int q = pos - 1;
    for (int i = 0; i < n; i++) {
        mar[i] = q % ext[i] + 1;
        q /= ext[i];
    }
}

// Keeps zero out of the divisions that follow; NA, the most negative int, fails the same test.
static void check_extents(const int *ext, int n, const char *what)
{
    for (int i = 0; i < n; i++)
        if (ext[i] < 1)
            Rf_error("'%s' entry %d is %s but must be at least 1", what,
                     i + 1, qx_str(ext[i]));
}

static void check_position(int pos, int least)
{
    if (pos == NA_INTEGER)
        Rf_error("the position is NA");
    if (pos < least)
        Rf_error("the position is %d but must be at least %d", pos, least);
}

/* Margin-to-position rule in 64 bits; the position must fit 32 bits. */
static int mar_to_pos(const int *mar, const int *mult, int n)
{
    long long pos = 1;
    for (int i = 0; i < n; i++) {
        if (mar[i] < 1)
            Rf_error("'margin' entry %d is %s but must be at least 1", i + 1,
                     qx_str(mar[i]));
        if (mult[i] < 1)
            Rf_error("'multipliers' entry %d is %s but must be at least 1",
                     i + 1, qx_str(mult[i]));
        // The sum was at most INT_MAX before this step and the product is below 2^62, so testing
        // after each addition is enough to prevent 64-bit overflow. Margin 2, 3 with multipliers
        // 1, 4 gives 1 + 1 + 8 = 10.
        pos += (long long) (mar[i] - 1) * mult[i];
        if (pos > INT_MAX)
            Rf_error("the position is beyond 2147483647");
    }
    return (int) pos;
}

SEXP posToMar_R(SEXP pos, SEXP ext)
{
    int p = qx_first_int(pos, "position");
    int n = qx_int_arg(ext, "extents");
    const int *e = INTEGER(ext);
    check_position(p, 1);
    check_extents(e, n, "extents");
    SEXP ans = PROTECT(Rf_allocVector(INTSXP, n));
    qx_pos_to_mar(INTEGER(ans), p, e, n);
    UNPROTECT(1); /* ans */
    return ans;
}

SEXP marToPos_R(SEXP mar, SEXP mult)
{
    int nMar = qx_int_arg(mar, "margin");
    int n = qx_int_arg(mult, "multipliers");
    // A longer margin is accepted, and its extra entries are ignored.
    if (nMar < n)
        Rf_error("'margin' has %d entries but 'multipliers' has %d", nMar,
                 n);
    return Rf_ScalarInteger(mar_to_pos(INTEGER(mar), INTEGER(mult), n));
}

void getPosToMar(int *mar, int pos, int *ext, int n)
{
    // With no dimensions, mar is left untouched and pos goes unchecked.
    if (n <= 0)
        return;
    check_position(pos, 1);
    check_extents(ext, n, "extents");
    qx_pos_to_mar(mar, pos, ext, n);
}

int getMarToPos(int *mar, int *mult, int n)
{
    if (n <= 0)
        return 1;
    return mar_to_pos(mar, mult, n);
}

int getCoordFromPos(int *coord, int pos, int *mult, int n)
{
    if (n <= 0)
        return pos;
    check_position(pos, 0);
    check_extents(mult, n, "multipliers");
    int r = pos;
    // Runs from the last multiplier down, each step dividing what the previous one left: pos 9
    // with multipliers 1, 4 gives coord 1, 2 and returns 0. Unlike margins, these coordinates
    // count from 0.
    for (int i = n - 1; i >= 0; i--) {
        coord[i] = r / mult[i];
        r %= mult[i];
    }
    return r;
}
