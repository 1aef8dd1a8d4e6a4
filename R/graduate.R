# Graduation: counts by age groups to single years of age along one
# dimension, by multipliers (linear maps), a monotone spline of the
# cumulative counts, an even split, or the penalised composite link model.

#' Graduate age groups into single years of age
#'
#' Splits counts by age groups (5-year groups, or abridged groups with
#' `"0"` and `"1-4"`, read as [ageGroups()] reads labels) into counts by
#' single years of age along one dimension, for every cell of the other
#' dimensions at once.  The result has the labels `"0"`, `"1"`, ... for
#' the ages of the closed groups; an open last group (`"85+"`) is kept as
#' it is.
#'
#' The methods:
#' * `"sprague"` and `"beers"` (Beers' ordinary formula) apply the
#'   published multiplier tables (Sprague 1880; Beers 1945; as tabulated
#'   in Siegel and Swanson, *The Methods and Materials of Demography*),
#'   with their own panels for the first two and last two groups.  They
#'   need at least five closed groups of 5 years; an abridged start
#'   (`"0"`, `"1-4"`) is graduated as the group 0-4, age 0 keeps its
#'   count and ages 1 to 4 share the difference between their count and
#'   the graduated one evenly.  Single-year counts that follow a
#'   polynomial of degree 3 or less are reproduced exactly.  The result is
#'   linear in `x`.
#' * `"mono"` interpolates the cumulative counts at the group bounds by a
#'   monotone cubic spline (the Hyman filter of
#'   `stats::splinefun(method = "hyman")`) and differences it; the counts
#'   must be at least 0, and the result is too.
#' * `"uniform"` splits each group evenly over its years.
#' * `"pclm"` fits the penalised composite link model (Rizzi, Gampe and
#'   Eilers 2015): single-year counts `exp(B b)`, with `B` a cubic B-spline
#'   basis over the ages, whose collapse into the groups has the Poisson
#'   likelihood of the group counts, with a second-order difference
#'   penalty on `b`; the smoothing parameter is chosen for each series by
#'   BIC over a grid (or given as `lambda =`), all series fitted at once.
#'   The fitted years are then scaled within each group to its count (a
#'   single closed group is split evenly).  The counts must be at least 0.
#'
#' The methods other than the multipliers take closed groups of any
#' widths.  Every method keeps the totals: collapsing the result back into
#' the groups gives `x` (up to rounding).  The multiplier methods can give
#' negative single-year counts at low counts: they are kept, unless
#' `negative = "adjust"`, which sets them to 0 and scales the other years
#' of the group so that the group total still holds (a group whose total
#' is not above 0 is then split evenly).  `NA` counts give `NA` years for
#' the linear methods (`"sprague"`, `"beers"`, `"uniform"`) and are an
#' error for the others.
#'
#' @param x an integer or double array with named dimnames.
#' @param along the name of the dimension of age groups.
#' @param method one of `"sprague"`, `"beers"`, `"mono"`, `"uniform"`,
#'   `"pclm"`.
#' @param ... for `"pclm"` only: `lambda`, a single smoothing parameter
#'   above 0 to use for every series instead of the choice by BIC.
#' @param negative `"keep"` or `"adjust"`: what to do with negative
#'   single-year counts.
#' @return A double array with the dimensions of `x`, the dimension
#'   `along` by single years of age (and the open group).
#' @references Siegel, J. S. and Swanson, D. A. (2004). *The Methods and
#'   Materials of Demography*, 2nd ed., Elsevier, Appendix C.
#'
#'   Rizzi, S., Gampe, J. and Eilers, P. H. C. (2015). Efficient
#'   estimation of smooth distributions from coarsely grouped data.
#'   *American Journal of Epidemiology* 182(2), 138-147.
#' @examples
#' pop <- array(c(4817, 4722, 4680, 4563, 4470, 4301, 4135, 3970, 3744,
#'                3482, 3140, 2749, 2301, 1780, 1252, 1790,
#'                4602, 4514, 4466, 4372, 4310, 4186, 4061, 3924, 3733,
#'                3519, 3233, 2897, 2520, 2070, 1589, 2840), c(16, 2),
#'              dimnames = list(age = c(sprintf("%d-%d", seq(0, 70, 5),
#'                                              seq(4, 74, 5)), "75+"),
#'                              sex = c("M", "F")))
#' single <- graduateArray(pop, "age", "sprague")
#' single[c("0", "1", "2", "74", "75+"), ]
#' # the totals are kept
#' back <- collapseArray(single, collapseTransform(single,
#'     age = ageGroups(width = 5)))
#' all.equal(as.vector(back), as.vector(pop))
#' graduateArray(pop, "age", "mono")[1:5, ]
#' @seealso [ageGroups()], [collapseArray()]
#' @export
graduateArray <- function(x, along = "age",
                          method = c("sprague", "beers", "mono", "uniform", "pclm"),
                          ..., negative = c("keep", "adjust")) {
    call <- sys.call()
    if (missing(x))
        refuseMissing(c("x"), environment(), call)
    x <- untable(x)
    arrayArg(x, call, labelled = TRUE)
    dn <- alignLabels(dimnames(x), "x", call)
    k <- plotDims(list(along = along), names(dn), call, need = "along")
    k <- match(k, names(dn))
    method <- oneOf(method, "method", c("sprague", "beers", "mono", "uniform", "pclm"),
                    call)
    negative <- oneOf(negative, "negative", c("keep", "adjust"), call)
    opts <- list(...)
    lambda <- graduateOptions(opts, method, call)
    g <- graduateGroups(dn[[k]], names(dn)[k], method, call)
    if (!method %in% c("sprague", "beers", "uniform") && length(x)) {
        bad <- which(is.na(x) | x < 0 | is.infinite(x))
        if (length(bad))
            qxStop("'x' element %d%s is %s but method \"%s\" needs counts that are finite and at least 0",
                   bad[1L], cellLabel(bad[1L], dim(x), dn), format(x[bad[1L]]),
                   method, call = call)
    }
    dim(x) <- dim(x) # drop the dimnames while the cells are worked on
    closed <- g$closed
    labels <- c(as.character(g$ages), dn[[k]][g$open])
    if (method %in% c("sprague", "beers", "uniform")) {
        # a linear map along dimension k: the weighted-crosswalk route with
        # the multipliers as signed weights
        M <- graduationMatrix(g, method)
        nz <- which(M != 0, arr.ind = TRUE)
        ans <- mapAlong(x, k, c(closed[nz[, 2L]], g$open),
                        c(labels[nz[, 1L]], labels[-seq_along(g$ages)]),
                        c(M[nz], if (!is.null(g$open)) 1), toLabels = labels,
                        call = call)
        if (negative == "adjust" && any(ans < 0, na.rm = TRUE)) {
            Y <- alongFirst(ans, k)
            n <- length(g$ages)
            Y[seq_len(n), ] <- adjustNegative(Y[seq_len(n), , drop = FALSE],
                                              alongFirst(x, k)[closed, , drop = FALSE], g)
            ans <- alongBack(Y, dim(x), k)
        }
    } else {
        X <- alongFirst(x, k)
        Y <- switch(method,
            mono = graduateMono(X[closed, , drop = FALSE], g),
            pclm = graduatePclm(X[closed, , drop = FALSE], g, lambda))
        if (!is.null(g$open))
            Y <- rbind(Y, X[g$open, , drop = FALSE])
        ans <- alongBack(Y, dim(x), k)
    }
    storage.mode(ans) <- "double"
    dn[[k]] <- labels
    dimnames(ans) <- dn
    ans
}

# The options in '...': 'lambda' for "pclm", nothing else.
graduateOptions <- function(opts, method, call) {
    nm <- names(opts)
    if (length(opts) && (is.null(nm) || any(nm == "")))
        qxStop("the arguments in '...' must be named", call = call)
    allowed <- if (method == "pclm") "lambda" else character(0)
    extra <- setdiff(nm, allowed)
    if (length(extra))
        qxStop("method \"%s\" takes no argument '%s'%s", method, extra[1L],
               if (method == "pclm") " (it takes 'lambda')" else "", call = call)
    lambda <- opts$lambda
    if (!is.null(lambda) && (!is.numeric(lambda) || is.factor(lambda) ||
                             length(lambda) != 1L || is.na(lambda) ||
                             !(lambda > 0) || is.infinite(lambda)))
        qxStop("'lambda' must be a single finite number above 0", call = call)
    lambda
}

# The groups of the labels along which to graduate: the positions of the
# closed groups in order of age, their first and last years, the group of
# each single year, the position of the open group (or NULL); for the
# multipliers, the 5-year groups (an abridged start "0", "1-4" read as one).
graduateGroups <- function(labels, name, method, call) {
    what <- sprintf("dimension '%s' of 'x'", name)
    sp <- ageSpans(labels, what, call)
    o <- sp$order
    open <- if (is.infinite(sp$hi[o[length(o)]])) o[length(o)]
    closed <- setdiff(o, open)
    if (!length(closed))
        qxStop("%s has no closed age group to graduate", what, call = call,
               kind = "labels")
    lo <- sp$lo[closed]
    hi <- sp$hi[closed]
    width <- hi - lo + 1
    ages <- seq(lo[1L], hi[length(hi)])
    g <- list(closed = closed, open = open, lo = lo, hi = hi, width = width,
              ages = ages, year = rep(seq_along(closed), width))
    if (method %in% c("sprague", "beers")) {
        abridged <- length(width) >= 2L && lo[1L] == 0 && width[1L] == 1 &&
            width[2L] == 4
        w5 <- if (abridged) width[-(1:2)] else width
        if (any(w5 != 5) ||
            length(w5) + abridged < 5L) {
            bad <- which(w5 != 5)
            qxStop("method \"%s\" needs at least five closed 5-year groups along %s (or \"0\", \"1-4\" and 5-year groups), but %s",
                   method, what,
                   if (length(bad)) sprintf("its group '%s' has %s",
                                            labels[closed[bad[1L] + 2L * abridged]],
                                            plural(w5[bad[1L]], "year"))
                   else sprintf("it has %s", plural(length(w5) + abridged, "closed group")),
                   call = call, kind = "labels")
        }
        g$abridged <- abridged
    }
    g
}

# The array as a matrix with dimension k as its rows.
alongFirst <- function(x, k) {
    ext <- dim(x)
    if (k != 1L)
        x <- aperm(x, c(k, seq_along(ext)[-k]))
    dim(x) <- c(ext[k], prod(ext[-k]))
    x
}

# The inverse of alongFirst() for a matrix of the new extent of dimension k.
alongBack <- function(Y, ext, k) {
    ext[k] <- nrow(Y)
    perm <- c(k, seq_along(ext)[-k])
    dim(Y) <- ext[perm]
    if (k != 1L)
        Y <- aperm(Y, order(perm))
    Y
}

## ---- multipliers --------------------------------------------------------------

# Multipliers of the five panels: rows the five single years of the first
# group, the second, a middle group, from the groups 1-5 for the first two
# panels and from the group and two on each side for the middle one; the
# last two panels are the first two reversed.
spragueMultipliers <- matrix(c(
    0.3616, -0.2768,  0.1488, -0.0336,  0.0000,
    0.2640, -0.0960,  0.0400, -0.0080,  0.0000,
    0.1840,  0.0400, -0.0320,  0.0080,  0.0000,
    0.1200,  0.1360, -0.0720,  0.0160,  0.0000,
    0.0704,  0.1968, -0.0848,  0.0176,  0.0000,
    0.0336,  0.2272, -0.0752,  0.0144,  0.0000,
    0.0080,  0.2320, -0.0480,  0.0080,  0.0000,
   -0.0080,  0.2160, -0.0080,  0.0000,  0.0000,
   -0.0160,  0.1840,  0.0400, -0.0080,  0.0000,
   -0.0176,  0.1408,  0.0912, -0.0144,  0.0000,
   -0.0128,  0.0848,  0.1504, -0.0240,  0.0016,
   -0.0016,  0.0144,  0.2224, -0.0416,  0.0064,
    0.0064, -0.0336,  0.2544, -0.0336,  0.0064,
    0.0064, -0.0416,  0.2224,  0.0144, -0.0016,
    0.0016, -0.0240,  0.1504,  0.0848, -0.0128), ncol = 5L, byrow = TRUE)

beersMultipliers <- matrix(c(
    0.3333, -0.1636, -0.0210,  0.0796, -0.0283,
    0.2595, -0.0780,  0.0130,  0.0100, -0.0045,
    0.1924,  0.0064,  0.0184, -0.0256,  0.0084,
    0.1329,  0.0844,  0.0054, -0.0356,  0.0129,
    0.0819,  0.1508, -0.0158, -0.0284,  0.0115,
    0.0404,  0.2000, -0.0344, -0.0128,  0.0068,
    0.0093,  0.2268, -0.0402,  0.0028,  0.0013,
   -0.0108,  0.2272, -0.0248,  0.0112, -0.0028,
   -0.0198,  0.1992,  0.0172,  0.0072, -0.0038,
   -0.0191,  0.1468,  0.0822, -0.0084, -0.0015,
   -0.0117,  0.0804,  0.1570, -0.0284,  0.0027,
   -0.0020,  0.0160,  0.2200, -0.0400,  0.0060,
    0.0050, -0.0280,  0.2460, -0.0280,  0.0050,
    0.0060, -0.0400,  0.2200,  0.0160, -0.0020,
    0.0027, -0.0284,  0.1570,  0.0804, -0.0117), ncol = 5L, byrow = TRUE)

# The matrix from the closed groups to the single years of their ages.
graduationMatrix <- function(g, method) {
    n <- length(g$ages)
    K <- length(g$closed)
    if (method == "uniform") {
        M <- matrix(0, n, K)
        M[cbind(seq_len(n), g$year)] <- 1 / g$width[g$year]
        return(M)
    }
    coef <- if (method == "sprague") spragueMultipliers else beersMultipliers
    # the 5-year groups: the abridged start as one group 0-4
    K5 <- K - g$abridged
    M5 <- matrix(0, 5L * K5, K5)
    rev5 <- 5:1
    for (j in seq_len(K5)) {
        rows <- 5L * (j - 1L) + 1:5
        if (j <= 2L) {
            M5[rows, 1:5] <- coef[5L * (j - 1L) + 1:5, ]
        } else if (j >= K5 - 1L) {
            p <- K5 - j + 1L # 1 for the last group, 2 for the one before
            M5[rows, K5 - 5L + 1:5] <- coef[5L * (p - 1L) + rev5, rev5]
        } else {
            M5[rows, j - 3L + 1:5] <- coef[11:15, ]
        }
    }
    if (!g$abridged)
        return(M5)
    # columns for "0" and "1-4" from that of 0-4; age 0 kept, ages 1-4
    # share the rest evenly
    M <- cbind(M5[, 1L], M5)
    M[1L, ] <- c(1, rep(0, K5))
    rest <- colSums(M5[2:5, , drop = FALSE])
    target <- c(0, 1, rep(0, K5 - 1L))
    M[2:5, ] <- M[2:5, ] + matrix((target - c(rest[1L], rest)) / 4, 4L, K,
                                  byrow = TRUE)
    M
}

# Negative years set to 0 and the others of each group scaled to its
# total; a group whose total is not above 0 split evenly.
adjustNegative <- function(Y, X, g) {
    if (!any(Y < 0, na.rm = TRUE))
        return(Y)
    Y[!is.na(Y) & Y < 0] <- 0
    sums <- rowsum(Y, g$year, reorder = FALSE)
    scale <- X / sums
    even <- !is.na(X) & (sums <= 0 | !is.finite(scale))
    scale[even] <- 0
    Y <- Y * scale[g$year, , drop = FALSE]
    if (any(even)) {
        flat <- (X / g$width)
        flat[!even] <- 0
        Y <- Y + flat[g$year, , drop = FALSE]
    }
    Y
}

## ---- monotone spline ------------------------------------------------------------

graduateMono <- function(X, g) {
    knots <- c(g$lo, g$hi[length(g$hi)] + 1)
    at <- c(g$ages, g$ages[length(g$ages)] + 1)
    Y <- matrix(0, length(g$ages), ncol(X))
    for (s in seq_len(ncol(X))) {
        cum <- c(0, cumsum(X[, s]))
        f <- stats::splinefun(knots, cum, method = "hyman")
        Y[, s] <- diff(f(at))
    }
    # the spline passes through the cumulative counts, so each group adds
    # up to its count up to rounding; the last rounding removed
    sums <- rowsum(Y, g$year, reorder = FALSE)
    fix <- ifelse(sums > 0, X / sums, 1)
    Y * fix[g$year, , drop = FALSE]
}

## ---- penalised composite link model ------------------------------------------

# All series (columns of X) fitted at once: the systems of the Newton steps
# are banded, and are solved by a banded Cholesky factorisation written
# over vectors of one entry per series.
graduatePclm <- function(X, g, lambda) {
    n <- length(g$ages)
    K <- nrow(X)
    S <- ncol(X)
    Y <- matrix(0, n, S)
    live <- colSums(X) > 0
    if (!any(live))
        return(Y)
    if (K < 2L) # one group: nothing tells its years apart
        return(graduationMatrix(g, "uniform") %*% X)
    y <- t(X[, live, drop = FALSE]) # series by group
    B <- pclmBasis(n)
    p <- ncol(B)
    D <- diff(diag(p), differences = 2L)
    P <- crossprod(D)
    # the basis functions that each group's years touch
    touch <- lapply(seq_len(K), function(k)
        which(colSums(abs(B[g$year == k, , drop = FALSE])) > 0))
    bw <- max(2L, vapply(seq_len(K), function(k) diff(range(touch[[k]])), 0L))
    # start: each group spread evenly, its log fitted by least squares
    eta0 <- log(pmax(t(y) / g$width, 1e-8 * max(y)))[g$year, , drop = FALSE]
    beta <- solve(crossprod(B) + 1e-6 * P, crossprod(B, eta0)) # p by series
    beta <- t(beta)
    lambdas <- if (is.null(lambda)) 10^seq(6, -2, by = -1) else lambda
    best <- NULL
    for (lam in lambdas) {
        fit <- pclmFit(y, B, g, P, touch, bw, lam, beta)
        beta <- fit$beta
        if (is.null(best)) {
            best <- fit
            next
        }
        better <- !is.na(fit$bic) & (is.na(best$bic) | fit$bic < best$bic)
        best$bic[better] <- fit$bic[better]
        best$gamma[better, ] <- fit$gamma[better, ]
    }
    gam <- t(best$gamma) # years by series
    mu <- rowsum(gam, g$year, reorder = FALSE)
    Y[, live] <- gam * (t(y) / mu)[g$year, , drop = FALSE]
    Y
}

# Cubic B-splines over n years, knots about every 4 years.
pclmBasis <- function(n) {
    if (n <= 4L)
        return(diag(n))
    segs <- max(1L, ceiling(n / 4))
    dx <- (n - 1) / segs
    knots <- seq(-3 * dx, n - 1 + 3 * dx, by = dx)
    splines::splineDesign(knots, seq(0, n - 1), ord = 4L, outer.ok = TRUE)
}

# Newton (IRLS) steps for one smoothing parameter, from 'beta' (series by
# basis function); the fit, and its BIC for each series.
pclmFit <- function(y, B, g, P, touch, bw, lam, beta, maxit = 50L, tol = 1e-8) {
    K <- ncol(y)
    S <- nrow(y)
    p <- ncol(B)
    yr <- g$year
    rowsOf <- split(seq_len(nrow(B)), yr)
    # the group means mu (series by group) and, for each group k, Q[[k]]:
    # Q[[k]][s, j] = sum over the years i of group k of gam[s, i] B[i, j]
    link <- function(beta) {
        gam <- exp(tcrossprod(beta, B)) # series by year
        mu <- matrix(0, S, K)
        Q <- vector("list", K)
        for (k in seq_len(K)) {
            r <- rowsOf[[k]]
            mu[, k] <- rowSums(gam[, r, drop = FALSE])
            Q[[k]] <- gam[, r, drop = FALSE] %*% B[r, touch[[k]], drop = FALSE]
        }
        list(gam = gam, mu = mu, Q = Q)
    }
    for (it in seq_len(maxit)) {
        lk <- link(beta)
        mu <- lk$mu
        Q <- lk$Q
        # system A = Q'WQ + lam P and right side Q'W z, z = y - mu + Q beta
        A <- bandZero(S, p, bw)
        rhs <- matrix(0, S, p)
        for (k in seq_len(K)) {
            tk <- touch[[k]]
            Qk <- Q[[k]]
            w <- 1 / mu[, k]
            z <- y[, k] - mu[, k] + rowSums(Qk * beta[, tk, drop = FALSE])
            for (a in seq_along(tk)) {
                qa <- Qk[, a] * w
                rhs[, tk[a]] <- rhs[, tk[a]] + qa * z
                for (b in seq_len(a)) {
                    col <- bandCol(tk[a], tk[b], bw)
                    A[, col] <- A[, col] + qa * Qk[, b]
                }
            }
        }
        for (i in seq_len(p)) for (j in max(1L, i - 2L):i) {
            if (P[i, j] != 0) {
                col <- bandCol(i, j, bw)
                A[, col] <- A[, col] + lam * P[i, j]
            }
        }
        L <- bandChol(A, p, bw)
        new <- bandSolve(L, rhs, p, bw)
        step <- max(abs(new - beta))
        beta <- new
        if (!is.finite(step) || step < tol)
            break
    }
    lk <- link(beta)
    mu <- lk$mu
    Q <- lk$Q
    # effective dimension: sum over groups of w q' A^-1 q = |L^-1 q|^2 w
    ed <- double(S)
    for (k in seq_len(K)) {
        q <- matrix(0, S, p)
        q[, touch[[k]]] <- Q[[k]]
        v <- bandForward(L, q, p, bw)
        ed <- ed + rowSums(v * v) / mu[, k]
    }
    dev <- 2 * rowSums(ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
    list(beta = beta, gamma = lk$gam, bic = dev + log(K) * ed)
}

# Banded symmetric matrices for every series: one column per entry (i, j),
# j <= i <= j + bw, of an S-row matrix.
bandZero <- function(S, p, bw) matrix(0, S, p * (bw + 1L))
bandCol <- function(i, j, bw) (j - 1L) * (bw + 1L) + (i - j) + 1L
# from..to (from at least 1), empty when to < from
span <- function(from, to) seq_len(max(0L, to - max(1L, from) + 1L)) + max(1L, from) - 1L

bandChol <- function(A, p, bw) {
    L <- A
    for (j in seq_len(p)) {
        cj <- bandCol(j, j, bw)
        d <- A[, cj]
        for (k in span(j - bw, j - 1L))
            d <- d - L[, bandCol(j, k, bw)]^2
        d <- sqrt(pmax(d, 1e-300))
        L[, cj] <- d
        if (j < p) for (i in (j + 1L):min(p, j + bw)) {
            v <- A[, bandCol(i, j, bw)]
            for (k in span(i - bw, j - 1L))
                v <- v - L[, bandCol(i, k, bw)] * L[, bandCol(j, k, bw)]
            L[, bandCol(i, j, bw)] <- v / d
        }
    }
    L
}

# L v = b for every series (rows of b).
bandForward <- function(L, b, p, bw) {
    v <- b
    for (i in seq_len(p)) {
        s <- b[, i]
        for (k in span(i - bw, i - 1L))
            s <- s - L[, bandCol(i, k, bw)] * v[, k]
        v[, i] <- s / L[, bandCol(i, i, bw)]
    }
    v
}

bandSolve <- function(L, b, p, bw) {
    v <- bandForward(L, b, p, bw)
    x <- v
    for (i in p:1L) {
        s <- v[, i]
        for (k in span(i + 1L, min(p, i + bw)))
            s <- s - L[, bandCol(k, i, bw)] * x[, k]
        x[, i] <- s / L[, bandCol(i, i, bw)]
    }
    x
}
