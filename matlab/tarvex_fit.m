function [A, info, varargout] = tarvex_fit(varargin)
%TARVEX_FIT  Fit the transition matrix A (and the noise): minimise the summed objective from the moments.
%   A = tarvex_fit(M, A0, Lambda)
%   [A, info] = tarvex_fit(M, A0, Lambda, 'MaxIterations', K, 'GradientTolerance', G, 'Display', D)
%   [A, info] = tarvex_fit(M, A0, Lambda, 'InvLambda', R, 'Noise', N, 'Threads', T)
%   [A, info] = tarvex_fit(M, A0, Lambda, 'Fixed', F, 'Ridge', r, 'Prior', P, 'L1', l, 'MaxSpectralRadius', rho)
%
%   Minimises f(A) = tarvex_objective(M, A, Lambda), the objective of Tarvex
%   summed over the steps whose moments M holds, starting from A0, inside
%   the module on the calling thread (and the workers of 'Threads'). The
%   M-step of an EM loop is then:
%
%     M = tarvex_moments(xtp1, xt, posMeanE, posCovE, dim, numLag);
%     [A, info] = tarvex_fit(M, A0, Lambda);
%     fprintf('%s\n', info.exitMessage);
%
%   and with the noise covariance fitted too ('Noise', 'diagonal' or 'full'):
%
%     [A, info] = tarvex_fit(M, A0, Lambda0, 'Noise', 'full');
%     Lambda = info.Lambda;
%
%   The fitted A is the right one only when posCovE held the second moment
%   E[e*e'] = covariance + posMeanE(:,t)*posMeanE(:,t)' (or covariances with
%   tarvex_moments(..., 'Centered', true)).
%
%   What is minimised, over the entries of A that 'Fixed' does not fix:
%
%     f(A) + r/2 * ||A - P||_F^2 + l * sum(abs(A(:)))
%
%   (the sums over all entries: the fixed ones add a constant), subject to
%   max(abs(eig(A))) <= rho. Without 'L1' it is L-BFGS with a strong-Wolfe
%   line search; with 'L1' it is orthant-wise L-BFGS (OWL-QN, Andrew and
%   Gao 2007): a step keeps each entry's sign, an entry that would change
%   sign becomes exactly 0, and an entry at 0 leaves it only where f's
%   gradient there exceeds l in size, so A has exact zeros where the
%   minimiser has them.
%
%   Stopping and accuracy. The fit ends with exitReason 'gradientTolerance'
%   when
%     ||g||_F * max(1, ||A||_F) <= G * max(1, |f|),
%   g the gradient over the free entries (with 'L1' the smallest
%   subgradient), f the minimised value and G 'GradientTolerance'. Both sides
%   scale alike when A0 is far from the minimum, so the test does not depend
%   on the scale of A0 (a start far out first searches along the ray to 0).
%   With the default G = 1e-6, f ended within 1e-10 relative of the minimum
%   it approaches on the tests' systems (dim 3 to 8, numLag 1 to 5, from
%   starts near the truth and from A0 = 1e7*ones and the like: at most
%   1.6e-12); more where the problem is ill-conditioned (the Hessian's
%   smallest eigenvalue small against |f|). Every other exit says in its
%   message that no minimum was reached to that tolerance. The summed form's
%   own rounding (see tarvex_objective, Accuracy) bounds what can be
%   reached: where f stops resolving the last steps, the line search
%   measures f's decrease from its changes, and info.f is always f
%   evaluated at the returned A.
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A0      dim x dim real double matrix: the starting point.
%     Lambda  dim x dim real double matrix: the noise covariance (with
%             'Noise', the starting one). W is formed from it by the rule of
%             'InvLambda' and must be symmetric positive definite.
%
%   Options (names and values in any case; every option combines with
%   every other):
%     'MaxIterations'      integer 0..1e7, default 1000: iterations in all
%                          (with 'Noise', for each round's fit of A).
%     'GradientTolerance'  a number above 0, default 1e-6: G of the
%                          stopping test above.
%     'Display'            'off' (default) or 'iter': one line per
%                          iteration with the iteration, the minimised
%                          value, the gradient's norm and the length of the
%                          step in A (with 'Noise', a line per round
%                          besides), then the reason the fit stopped.
%     'InvLambda'          'reciprocalDiagonal' (default with 'Noise',
%                          'fixed'): W is Lambda with each diagonal entry
%                          replaced by its reciprocal, the others kept (for a
%                          diagonal Lambda, its inverse); 'inverse':
%                          W = inv(Lambda), for a full noise covariance.
%     'Noise'              'fixed' (default): Lambda stays as given.
%                          'diagonal' or 'full': a joint fit of A and the
%                          noise covariance, with W = inv(Lambda) (so
%                          'InvLambda', 'reciprocalDiagonal' is refused
%                          with it). Rounds of the fit of A for the current
%                          Lambda and the noise update of tarvex_noise
%                          (Form 'diagonal' or 'full') at the new A, from A0
%                          and Lambda, each lowering the negative expected
%                          log-likelihood
%                            L = (M.T/2) * log(det(Lambda)) + f(A; inv(Lambda))
%                          (up to a constant; plus the penalties of 'Ridge'
%                          and 'L1'), until L changes by at most 1e-12 times
%                          its size (|M.T/2 log det Lambda| + |f| + the
%                          penalties) in a round, or after 200 rounds. At the
%                          answer Lambda = tarvex_noise(M, A, 'Form', N) bit
%                          for bit and A is the last round's fit of A for the
%                          Lambda before it.
%     'Threads'            integer 0..1024, default 1 (0: one per core):
%                          the workers of the fit's evaluations, kept for
%                          the whole fit. The bits of A and info do not
%                          depend on it.
%     'Fixed'              dim x dim logical mask: where true, A keeps A0's
%                          entry bit for bit; the other entries are fitted.
%     'Ridge'              r >= 0, default 0: adds r/2 * ||A - P||_F^2.
%     'Prior'              P, a dim x dim real double matrix of finite values,
%                          default zeros(dim): the centre of 'Ridge' (no
%                          effect without it).
%     'L1'                 l >= 0, default 0: adds l * sum(abs(A(:))), for a
%                          sparse A.
%     'MaxSpectralRadius'  rho > 0, finite (leave it out for no bound): the
%                          returned A has max(abs(eig(A))) <= rho. The fit
%                          first runs without the bound from A0; if that
%                          answer is inside, it is the answer. Otherwise A0
%                          and that answer are moved inside by scaling their
%                          free entries towards the fixed ones (for no fixed
%                          entries, A * 0.999 * rho / max(abs(eig(A)))), an
%                          interior-point method minimises inside the bound
%                          from the lower of the two, and the lowest of its
%                          answer and both scaled onto the bound is the
%                          answer: its f is no worse than the unbounded
%                          answer scaled into the bound.
%
%   Outputs:
%     A      dim x dim: the fitted transition matrix.
%     info   a struct with the fields
%              iterations    iterations done (with 'Noise': in all rounds)
%              evaluations   evaluations of f and its gradient (all rounds)
%              f             the minimised value at A, evaluated there (f
%                            plus the penalties of 'Ridge' and 'L1')
%              objective     f(A) alone, evaluated at A
%              gradientNorm  ||g||_F of the stopping test at A (never
%                            overflows for a finite g; with 'Noise', of f's
%                            gradient for the returned Lambda)
%              boundActive   true where 'MaxSpectralRadius' holds with
%                            equality at A (a spectral radius of at least
%                            rho * (1 - 1e-6))
%              exitReason    why the fit stopped: 'gradientTolerance' (the
%                            only one that claims a minimum), 'maxIterations',
%                            'noProgress' (the line search found no lower
%                            value), 'nonFinite' (f or the gradient became NaN
%                            or Inf; A is the last finite point); with
%                            'Noise': 'converged' (L changed within the
%                            tolerance above), 'maxRounds', 'fitFailed' (a
%                            round's fit of A ended nonFinite) or
%                            'noiseFailed' (no noise covariance could be
%                            formed, see tarvex_noise)
%              exitMessage   the same in a sentence or two, never empty
%              fHistory      1 x n: the minimised value at A0, then after
%                            each iteration (a bounded fit adds its bounded
%                            phase; with 'Noise': of the last round's fit)
%              Lambda        the noise covariance at A: Lambda as given, or
%                            the fitted one (symmetric positive definite)
%              negLogLikelihood  with 'Noise': 1 x (noiseRounds + 1), L at
%                            (A0, Lambda) and after each round; else 1 x 0
%              noiseRounds   rounds of the joint fit (0 without 'Noise')
%   The fit always ends: with MaxIterations (and 200 rounds) at the latest,
%   and with a clear exit reason when f or its gradient stops being finite.
%   NaN or Inf in M or A0 end it at once with exitReason 'nonFinite'.
%
%   Warnings:
%     Tarvex:negativeObjective  f at A is negative beyond rounding: posCovE
%                           did not hold second moments (see
%                           tarvex_objective for the threshold).
%     Tarvex:noiseFloor     with 'Noise': the last noise update raised
%                           eigenvalues or diagonal entries of Lambda to its
%                           floor (see tarvex_noise).
%
%   Errors:
%     Tarvex:nrhs           fewer than 3 inputs.
%     Tarvex:nlhs           more than 2 outputs.
%     Tarvex:badMoments     M is not a struct as tarvex_moments makes it.
%     Tarvex:notRealDouble  A0 or Lambda is not a real, full double array.
%     Tarvex:badShape       A0 or Lambda is not dim x dim (dim = M.dim).
%     Tarvex:badLambda      W is not symmetric positive definite (a zero, a
%                           negative or a non-finite entry on Lambda's
%                           diagonal included): for such a W, f has no
%                           minimum or g is not its gradient. The message
%                           names the rule, the entry or the pivot, and for a
%                           full covariance under the default rule says to
%                           give 'InvLambda', 'inverse'. With 'InvLambda',
%                           'inverse' or 'Noise', Lambda itself must be
%                           symmetric positive definite.
%     Tarvex:badOption      unknown option, a name without a value, a value
%                           out of range ('Fixed' not a dim x dim logical
%                           matrix, 'Prior' not a dim x dim finite double
%                           matrix, a negative 'Ridge' or 'L1', a
%                           'MaxSpectralRadius' not above 0 or not finite),
%                           or 'Noise' with 'InvLambda', 'reciprocalDiagonal'.
%     Tarvex:infeasibleBound  the fixed entries alone keep every A outside
%                           'MaxSpectralRadius' (the message says how).
%     Tarvex:boundUnreached no A inside 'MaxSpectralRadius' was found,
%                           though none was shown impossible.
%     Tarvex:interrupted    Ctrl-C during the fit (asked after every iteration;
%                           measured at dim 100: it ends within 97 ms).
%     Tarvex:tooLarge, Tarvex:outOfMemory, Tarvex:internal as for Tarvex.
%
%   Example:
%     randn('state', 4);
%     dim = 3; numLag = 1; T = 1000;
%     Atrue = [0.5 0.2 0; -0.1 0.6 0.1; 0 0.2 0.4];
%     x = zeros(dim, T + 1);
%     for t = 1:T
%         x(:, t + 1) = Atrue * x(:, t) + diag([0.3 0.5 0.2]) * randn(dim, 1);
%     end
%     M = tarvex_moments(x(:, 2:end), x(:, 1:T), zeros(dim, T), zeros(dim, dim, T), dim, numLag);
%     [A, info] = tarvex_fit(M, zeros(dim), eye(dim), 'Noise', 'diagonal');
%     fprintf('%s\n', info.exitMessage);
%     % A sparse, stable A with its (1,3) entry held at 0:
%     held = false(dim); held(1, 3) = true;
%     [As, infoS] = tarvex_fit(M, zeros(dim), info.Lambda, 'L1', 20, 'MaxSpectralRadius', 0.55, ...
%                              'Fixed', held);
%
%   See also TARVEX_MOMENTS, TARVEX_OBJECTIVE, TARVEX_NOISE, TARVEX_HESSIAN, TARVEX_MOMENTS_ADD, TARVEX.

% Declared outputs cost Octave less per call than varargout alone; more
% outputs than the function has still reach the module, which ends the call
% in Tarvex:nlhs.
if nargout < 2
    A = Tarvex('fit', varargin{:});
elseif nargout == 2
    [A, info] = Tarvex('fit', varargin{:});
else
    [A, info, varargout{1:nargout - 2}] = Tarvex('fit', varargin{:});
end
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
