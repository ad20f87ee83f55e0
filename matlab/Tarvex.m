function varargout = Tarvex(varargin)
%TARVEX  Gradient of a lag-K linear model's objective with respect to A, per time step.
%   gradA = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)
%   [gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)
%   [...] = Tarvex(..., 'Method', M, 'Threads', N, 'Sum', S)
%   M = Tarvex('moments', ...), Tarvex('moments_add', ...), Tarvex('objective', ...),
%   Tarvex('fit', ...), Tarvex('noise', ...), Tarvex('hessian', ...),
%   Tarvex('version'): the functions of the M-step, best called through
%   tarvex_moments, tarvex_moments_add, tarvex_objective, tarvex_fit,
%   tarvex_noise and tarvex_hessian, which carry their help.
%
%   For every time step t, Tarvex returns the dim x dim gradient with respect
%   to the transition matrix A of
%
%     f_t = 1/2 * ( res'*W*res - 2*res'*W*Atilde*mu + trace(C*Atilde'*W*Atilde) )
%
%   where res = xtp1(:,t) - A^numLag * xt(:,t), Atilde = [A^0, A^1, ...,
%   A^(numLag-1)] (dim x dimE), mu = posMeanE(:,t), C = posCovE(:,:,t) and
%   W = invLambda, which is Lambda with each diagonal entry replaced by its
%   reciprocal and the off-diagonal entries kept as given (for a diagonal
%   Lambda, inv(Lambda)). gradA(i,j,t) is the derivative of f_t with respect
%   to A(i,j) when W is symmetric.
%
%   posCovE must hold the second moment of the latent vector, not its
%   covariance: with e the stacked latent vector of step t,
%
%     posCovE(:,:,t) = E[e*e'] = Cov[e] + posMeanE(:,t)*posMeanE(:,t)'
%
%   Only then is f_t the expected squared error E[ |xtp1 - A^numLag*xt -
%   Atilde*e|^2_W ] / 2, and only then does minimising
%   sum(f) give the right A. Covariances give a wrong A (see tarvex_moments,
%   'Centered', which adds the mean's part for you).
%
%   Inputs (all real, full double arrays except dim and numLag):
%     xtp1      dim x T        state at t+1, one column per time step.
%     xt        dim x T        state at t; its second dimension gives T (also
%                              when xt has three dimensions).
%     A         dim x dim      transition matrix.
%     posMeanE  dimE x T       stacked latent mean per step, dimE = dim*numLag.
%     posCovE   dimE x dimE x T  latent second moment E[e*e'] per step (not the
%                              covariance: see above).
%     dim       scalar         state dimension; truncated toward zero (3.9 -> 3).
%     numLag    scalar         lag K, at least 2; truncated toward zero.
%     Lambda    dim x dim      noise matrix (see invLambda above). A zero on
%                              the diagonal gives Inf/NaN entries, no error.
%   The shapes are checked: A and Lambda exactly dim x dim; xtp1 and xt dim
%   rows, posMeanE dimE rows, each page of posCovE dimE x dimE. Columns of
%   xtp1 and posMeanE and pages of posCovE beyond T are ignored; with T = 0
%   an empty array ([]) stands for any of them.
%
%   Outputs:
%     gradA     dim x dim x T  gradA(:,:,t) is the gradient of step t.
%     f         1 x T          the objective f_t of every step.
%   With 'Sum', true: gradA is dim x dim, sum(gradA, 3) of the call without
%   it, and f is the scalar sum(f); the dim x dim x T array is never made.
%
%   Options (name-value pairs, names and values in any case):
%     'Method'   'exact' (default): the same bits as 'reference', faster.
%                'reference': the defining sequence of operations (slow,
%                about numLag^2 * dim^7 operations per step).
%                'adjoint': fast; equal to 'reference' up to rounding.
%     'Threads'  integer 0..1024, default 1; 0 uses one thread per core. The
%                result has the same bits for every value.
%     'Sum'      true or false (default): sum gradA and f over the steps.
%                With 'exact' and 'reference' the sums are of the
%                reference's per-step bits, added in a fixed order that does
%                not depend on 'Threads'.
%
%   Which to use when: 'exact' for the reference's bits; 'adjoint' for speed
%   per step; for fitting A over many evaluations, the moments path
%   (tarvex_moments once, then tarvex_objective or tarvex_fit), whose cost
%   per evaluation does not grow with T.
%
%   Errors (identifier: cause):
%     Tarvex:nrhs           fewer than 8 inputs.
%     Tarvex:nlhs           more than 2 outputs.
%     Tarvex:notRealDouble  xtp1, xt, A, posMeanE, posCovE or Lambda is not a
%                           real full double array (single, integer, logical,
%                           char, cell, struct, complex or sparse).
%     Tarvex:badSize        dim or numLag is not a real numeric scalar, or is
%                           NaN, Inf or negative.
%     Tarvex:badLag         numLag is 0.
%     (no identifier)       numLag is 1: "k must be larger than 2."
%     Tarvex:tooLarge       dim or T beyond 2^31-1, a size overflows, or the
%                           call needs more memory than the machine or the
%                           process's limits (cgroup, ulimit, job) allow.
%     Tarvex:badShape       A or Lambda not dim x dim; xtp1 or xt without dim
%                           rows, posMeanE without dimE rows, pages of posCovE
%                           not dimE x dimE (the message gives both shapes).
%     Tarvex:tooSmall       fewer than T columns (xtp1, posMeanE) or pages
%                           (posCovE).
%     Tarvex:badOption      unknown option name or value, a name without a
%                           value, or 'Threads' not an integer in 0..1024.
%     Tarvex:outOfMemory    memory ran out during the call.
%     Tarvex:interrupted    Ctrl-C during the call (measured: it ends within
%                           35 ms of the press for most calls, 138 ms at most;
%                           see the README).
%     Tarvex:internal       an unexpected failure inside the module.
%     Tarvex:notBuilt       no compiled module for this host on the path
%                           (install the package for this system, or build
%                           the module from the sources).
%     Tarvex:unknownFunction  Tarvex('name', ...) with a name it does not know.
%   The M-step functions add Tarvex:badMoments, Tarvex:momentsMismatch,
%   Tarvex:badLambda, Tarvex:noiseFailed, Tarvex:infeasibleBound and
%   Tarvex:boundUnreached, and the warnings Tarvex:notSecondMoment,
%   Tarvex:negativeVariance, Tarvex:negativeObjective and Tarvex:noiseFloor
%   (see their help).
%
%   Example:
%     dim = 3; numLag = 2; T = 4; dimE = dim * numLag;
%     A = [0.5 0.1 0; -0.2 0.4 0.1; 0 0.3 0.2];
%     xt = reshape(sin(1:dim*T), dim, T);
%     xtp1 = reshape(cos(1:dim*T), dim, T);
%     posMeanE = reshape(sin(0.5 * (1:dimE*T)), dimE, T);
%     posCovE = repmat(eye(dimE), [1 1 T]);
%     Lambda = diag([2 1 0.5]);
%     [gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda);
%     size(gradA)          % 3 3 4
%     sum(gradA, 3)        % gradient of sum(f)
%
%   See also TARVEX_MOMENTS, TARVEX_MOMENTS_ADD, TARVEX_OBJECTIVE, TARVEX_FIT,
%   TARVEX_CHUNKED, TARVEX_DEMO.

% This file holds the help text; the computation is in the compiled module
% (Tarvex.mex for Octave, Tarvex.mexa64 / Tarvex.mexw64 for MATLAB), which
% takes precedence over this file in the same folder.
error('Tarvex:notBuilt', ...
      ['The Tarvex module is not built for this host (%s). Install the Tarvex ' ...
       'package for this system (Octave: pkg install builds it; MATLAB: the zip ' ...
       'holds Tarvex.mexa64 and Tarvex.mexw64), or build it from the sources ' ...
       '(make_tarvex or CMake, see the README) and put it on the path.'], mexext());
end

% Tests run by `test Tarvex` (Octave): the module against finite differences of
% its own objective, one error identifier, identical bits across methods and
% thread counts, and the help's table of inputs against its text.
%!shared dim, numLag, T, xtp1, xt, A, posMeanE, posCovE, Lambda
%! dim = 3; numLag = 2; T = 4; dimE = dim * numLag;
%! A = [0.5 0.1 0; -0.2 0.4 0.1; 0 0.3 0.2];
%! xt = reshape(sin(1:dim*T), dim, T);
%! xtp1 = reshape(cos(1:dim*T), dim, T);
%! posMeanE = reshape(sin(0.5 * (1:dimE*T)), dimE, T);
%! posCovE = zeros(dimE, dimE, T);
%! for t = 1:T
%!   B = reshape(cos((1:dimE^2) + t), dimE, dimE);
%!   posCovE(:, :, t) = 0.1 * (B * B') + eye(dimE);
%! end
%! Lambda = [2 0.1 0; 0.1 1 0; 0 0 0.5];

%!test
%! [gradA, f] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda);
%! assert(size(gradA), [dim dim T]);
%! fd = zeros(dim, dim, T);
%! for k = 1:dim*dim
%!   h = 1e-6;
%!   Ap = A; Ap(k) += h;
%!   Am = A; Am(k) -= h;
%!   [~, fp] = Tarvex(xtp1, xt, Ap, posMeanE, posCovE, dim, numLag, Lambda);
%!   [~, fm] = Tarvex(xtp1, xt, Am, posMeanE, posCovE, dim, numLag, Lambda);
%!   [i, j] = ind2sub([dim dim], k);
%!   fd(i, j, :) = reshape((fp - fm) / (2 * h), 1, 1, T);
%! end
%! assert(gradA, fd, -1e-6);
%! W = Lambda; W(1:dim+1:end) = 1 ./ diag(Lambda);
%! Atilde = [eye(dim), A];
%! res = xtp1(:, 1) - A^2 * xt(:, 1);
%! f1 = 0.5 * (res' * W * res - 2 * res' * W * Atilde * posMeanE(:, 1) ...
%!             + trace(posCovE(:, :, 1) * (Atilde' * W * Atilde)));
%! assert(f(1), f1, -1e-12);

%!test
%! bits = @(x) typecast(x(:), 'uint64');
%! exact = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda);
%! reference = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Method', 'reference');
%! threaded = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Threads', 3);
%! assert(isequal(bits(exact), bits(reference)));
%! assert(isequal(bits(exact), bits(threaded)));

%!error id=Tarvex:badOption Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Method', 'fastest')

%!test
%! % The table of inputs names posCovE the second moment, as the text above it does.
%! row = regexp(help('Tarvex'), 'posCovE +dimE x dimE x T +([^\n]*)', 'tokens', 'once');
%! assert(~isempty(row) && ~isempty(strfind(row{1}, 'second moment')));
