function [A, info, varargout] = tarvex_fit(varargin)
%TARVEX_FIT  Fit the transition matrix A (and the noise): minimise the summed objective from the moments.
%   A = tarvex_fit(M, A0, Lambda)
%   [A, info] = tarvex_fit(M, A0, Lambda, 'MaxIterations', K, 'GradientTolerance', G, 'Display', D)
%   [A, info] = tarvex_fit(M, A0, Lambda, 'InvLambda', R, 'Noise', N, 'Threads', T)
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
%   and with the noise covariance fitted too ('Noise', 'diagonal' or 'full'):
%
%     [A, info] = tarvex_fit(M, A0, Lambda0, 'Noise', 'full');
%     Lambda = info.Lambda;
%
%   The fitted A is the right one only when posCovE held the second moment
%   E[e*e'] = covariance + posMeanE(:,t)*posMeanE(:,t)' (or covariances with
%   tarvex_moments(..., 'Centered', true)).
%
%   Inputs:
%     M       a struct made by tarvex_moments or tarvex_moments_add.
%     A0      dim x dim real double matrix: the starting point.
%     Lambda  dim x dim real double matrix: the noise covariance (with
%             'Noise', the starting one). W is formed from it by the rule of
%             'InvLambda' and must be symmetric positive definite.
%
%   Options (names and values in any case):
%     'MaxIterations'      integer 0..1e7, default 1000 (with 'Noise', for
%                          each round's fit of A).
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
%                          norm and the length of the step in A (with
%                          'Noise', a line per round besides), then the
%                          reason the fit stopped.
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
%                          (up to a constant), until L changes by at most
%                          1e-12 times its size (|M.T/2 log det Lambda| +
%                          |f|) in a round, or after 200 rounds. At the
%                          answer Lambda = tarvex_noise(M, A, 'Form', N) bit
%                          for bit and A is stationary for inv(Lambda) to
%                          within what the last round moved Lambda.
%     'Threads'            integer 0..1024, default 1 (0: one per core):
%                          the workers of every evaluation of the fit. The
%                          bits of A and info do not depend on it.
%
%   Outputs:
%     A      dim x dim: the fitted transition matrix.
%     info   a struct with the fields
%              iterations    iterations done (with 'Noise': in all rounds)
%              evaluations   evaluations of f and its gradient (in all rounds)
%              f             f at A, evaluated there
%              objective     f at A (the same as f here)
%              gradientNorm  norm of the gradient at A
%              boundActive   false
%              exitReason    why the fit stopped: 'gradientTolerance',
%                            'maxIterations', 'noProgress' (the line search
%                            found no lower f), 'nonFinite' (f or the
%                            gradient became NaN or Inf; A is the last
%                            finite point); with 'Noise': 'converged' (L
%                            changed within the tolerance above),
%                            'maxRounds', 'fitFailed' (a round's fit of A
%                            ended nonFinite) or 'noiseFailed' (no noise
%                            covariance could be formed, see tarvex_noise)
%              exitMessage   the same in one sentence
%              fHistory      1 x (iterations + 1): f at A0, then after each
%                            iteration (with 'Noise': of the last round's fit
%                            of A)
%              Lambda        the noise covariance at A: Lambda as given, or
%                            the fitted one (symmetric positive definite)
%              negLogLikelihood  with 'Noise': 1 x (noiseRounds + 1), L at
%                            (A0, Lambda) and after each round; else 1 x 0
%              noiseRounds   rounds of the joint fit (0 without 'Noise')
%   The fit always ends: with MaxIterations at the latest, and with a clear
%   exit reason when f or its gradient stops being finite. NaN or Inf in M
%   or A0 end it at once with exitReason 'nonFinite' and A = A0.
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
%                           out of range, or 'Noise' with 'InvLambda',
%                           'reciprocalDiagonal'.
%     Tarvex:interrupted    Ctrl-C during the fit (asked after every iteration).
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
%     Lambda = info.Lambda;
%
%   See also TARVEX_MOMENTS, TARVEX_OBJECTIVE, TARVEX_NOISE, TARVEX_HESSIAN, TARVEX_MOMENTS_ADD, TARVEX.
if nargout < 2
    A = Tarvex('fit', varargin{:});
elseif nargout == 2
    [A, info] = Tarvex('fit', varargin{:});
else
    [A, info, varargout{1:nargout - 2}] = Tarvex('fit', varargin{:});
end
end
