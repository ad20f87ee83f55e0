function varargout = tarvex_fit(varargin)
%TARVEX_FIT  Fit the transition matrix A: minimise the summed objective from the moments with L-BFGS.
%   A = tarvex_fit(M, A0, Lambda)
%   [A, info] = tarvex_fit(M, A0, Lambda, 'MaxIterations', K, 'GradientTolerance', G, 'Display', D)
%
%   Minimises f(A) = tarvex_objective(M, A, Lambda), the objective of Tarvex
%   summed over the steps whose moments M holds, starting from A0. It runs
%   inside the module, L-BFGS (the LBFGSpp library) on tarvex_objective's own
%   code, on the calling thread. The M-step of an EM loop is then:
%
%     M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag);
%     [A, info] = tarvex_fit(M, A0, Lambda);
%     fprintf('%s\n', info.exitMessage);
%
%   The fitted A is the right one only when posCovE held the second moment
%   E[e*e'] = covariance + posMeanE(:,t)*posMeanE(:,t)' (or covariances with
%   tarvex_moments(..., 'Centered', true)).
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A0      dim x dim real double matrix: the starting point.
%     Lambda  dim x dim real double matrix (invLambda as in Tarvex).
%
%   Options (names and values in any case):
%     'MaxIterations'      integer 0..1e7, default 1000.
%     'GradientTolerance'  a number above 0: the fit stops when the
%                          gradient's norm is at most G * max(1, |f|).
%                          Default 1e-6, with which f ends within 1e-9
%                          relative of the minimum. Where f goes to 0
%                          (noise-free data) the test is an absolute one
%                          on the gradient: give a smaller G for more digits
%                          of A (the summed form's own accuracy, see
%                          tarvex_objective, bounds what can be reached).
%     'Display'            'off' (default) or 'iter': one line per
%                          iteration with the iteration, f, the gradient's
%                          norm and the length of the step in A, then the
%                          reason the fit stopped.
%
%   Outputs:
%     A      dim x dim: the fitted transition matrix.
%     info   a struct with the fields
%              iterations    iterations done
%              evaluations   evaluations of f and its gradient
%              f             f at A
%              gradientNorm  norm of the gradient at A
%              exitReason    why the fit stopped: 'gradientTolerance',
%                            'maxIterations', 'noProgress' (the line search
%                            found no lower f), 'nonFinite' (f or the
%                            gradient became NaN or Inf; A is the last
%                            finite point) or 'interrupted'
%              exitMessage   the same in one sentence
%              fHistory      1 x (iterations + 1): f at A0, then after each
%                            iteration
%   The fit always ends: with MaxIterations at the latest, and with a clear
%   exit reason when f or its gradient stops being finite. NaN or Inf in M
%   or A0, or a zero on Lambda's diagonal (an infinite invLambda), end it at
%   once with exitReason 'nonFinite' and A = A0.
%
%   Errors:
%     Tarvex:nrhs           fewer than 3 inputs.
%     Tarvex:nlhs           more than 2 outputs.
%     Tarvex:badMoments     M is not a struct as tarvex_moments makes it.
%     Tarvex:notRealDouble  A0 or Lambda is not a real, full double array.
%     Tarvex:badShape       A0 or Lambda is not dim x dim (dim = M.dim).
%     Tarvex:badOption      unknown option, a name without a value, or a
%                           value out of range.
%     Tarvex:interrupted    Ctrl-C during the fit (asked after every iteration;
%                           measured at dim 100: it ends within 97 ms).
%     Tarvex:tooLarge, Tarvex:outOfMemory, Tarvex:internal as for Tarvex.
%
%   See also TARVEX_MOMENTS, TARVEX_OBJECTIVE, TARVEX_MOMENTS_ADD, TARVEX.

% varargout, so that more outputs than the function has reach the module,
% which ends the call in Tarvex:nlhs (declared outputs would end it in the
% host's own error before the module runs).
[varargout{1:max(1, nargout)}] = Tarvex('fit', varargin{:});
end

% Tests run by `test tarvex_fit` (Octave): more outputs than it has end in Tarvex:nlhs.
%!shared data, M
%! dim = 3; numLag = 2; T = 5; dimE = dim * numLag;
%! data = {reshape(cos(1:dim*T), dim, T), reshape(sin(1:dim*T), dim, T), ...
%!         reshape(sin(0.5 * (1:dimE*T)), dimE, T), repmat(eye(dimE), [1 1 T]), dim, numLag};
%! M = tarvex_moments(data{:});
%!test
%! [A, info] = tarvex_fit(M, 0.1 * eye(3), eye(3));
%! assert(size(A), [3 3]);
%! assert(isstruct(info));
%!error id=Tarvex:nlhs [A, info, extra] = tarvex_fit(M, 0.1 * eye(3), eye(3));
