function failures = octave_mstep_test()
% The M-step from Octave: tarvex_moments against the sums written in Octave,
% the same bytes for every 'Threads', 'Centered' against adding mu*mu' by
% hand, the moments of chunks added against those of the whole,
% tarvex_objective against sum(gradA, 3) and sum(f) of Tarvex, 'Sum' against
% sum(gradA, 3), tarvex_fit recovering A on noise-free data and stopping on
% MaxIterations with its reason, 'Display', 'iter', numLag 1 (Atilde = I,
% dimE = dim) in every M-step function, the skipped steps and T of weighted
% steps in M, the structs of earlier versions (no skipped field), and the
% identifiers of bad calls.
failures = {};
c = tarvex_test_case(3, 3, 40, 81, 'general');
[dim, numLag, T] = deal(c.dim, c.numLag, c.T);
dimE = dim * numLag;
data = {c.xtp1, c.xt, c.posMeanE, c.posCovE, dim, numLag};
Ldiag = diag(diag(c.Lambda));  % the fit needs a symmetric positive definite W

M = tarvex_moments(data{:});
expected = struct('xtp1_xtp1', c.xtp1 * c.xtp1', 'xtp1_xt', c.xtp1 * c.xt', 'xt_xt', c.xt * c.xt', ...
                  'xtp1_posMeanE', c.xtp1 * c.posMeanE', 'xt_posMeanE', c.xt * c.posMeanE', ...
                  'posCovE', sum(c.posCovE, 3));
fields = fieldnames(expected);
failures = tarvex_expect(failures, isequal(fieldnames(M), [{'dim'; 'numLag'; 'T'; 'skipped'; 'centered'}; fields]), ...
                         'M has the fields %s', strjoin(fieldnames(M)', ', '));
failures = tarvex_expect(failures, M.dim == dim && M.numLag == numLag && M.T == T && M.skipped == 0 && ...
                         islogical(M.centered) && ~M.centered, 'M.dim, numLag, T, skipped, centered are %g %g %g %g %d', ...
                         M.dim, M.numLag, M.T, M.skipped, M.centered);
for k = 1:numel(fields)
    got = M.(fields{k});
    want = expected.(fields{k});
    failures = tarvex_expect(failures, isequal(size(got), size(want)) && ...
                             max(abs(got(:) - want(:))) <= 1e-12 * max(abs(want(:))), ...
                             'M.%s differs from the sum written in Octave', fields{k});
end
for threads = [0 2 3 7]
    failures = tarvex_expect(failures, isequal(tarvex_moments(data{:}, 'Threads', threads), M), ...
                             'Threads %d gives other moments than Threads 1', threads);
end

% 'Centered': covariances plus mu*mu' per step give the same moments.
covariances = c.posCovE;
for t = 1:T
    covariances(:, :, t) = c.posCovE(:, :, t) - c.posMeanE(:, t) * c.posMeanE(:, t)';
end
Mc = tarvex_moments(c.xtp1, c.xt, c.posMeanE, covariances, dim, numLag, 'Centered', true);
failures = tarvex_expect(failures, Mc.centered && max(abs(Mc.posCovE(:) - M.posCovE(:))) <= 1e-12 * max(abs(M.posCovE(:))), ...
                         '''Centered'', true does not add posMeanE*posMeanE''');

% Chunks added: the moments of the whole, up to rounding, T added.
cut = 17;
first = tarvex_moments(c.xtp1(:, 1:cut), c.xt(:, 1:cut), c.posMeanE(:, 1:cut), c.posCovE(:, :, 1:cut), dim, numLag);
rest = tarvex_moments(c.xtp1(:, cut + 1:end), c.xt(:, cut + 1:end), c.posMeanE(:, cut + 1:end), ...
                      c.posCovE(:, :, cut + 1:end), dim, numLag);
added = tarvex_moments_add(first, rest);
failures = tarvex_expect(failures, added.T == T, 'the added moments have T = %g', added.T);
for k = 1:numel(fields)
    a = added.(fields{k});
    w = M.(fields{k});
    failures = tarvex_expect(failures, max(abs(a(:) - w(:))) <= 1e-12 * max(abs(w(:))), ...
                             'added chunks differ from the whole in %s', fields{k});
end

% tarvex_objective and 'Sum' against the per-step call.
[gradA, f] = Tarvex(c.args{:}, 'Method', 'adjoint');
[fo, go] = tarvex_objective(M, c.A, c.Lambda);
failures = tarvex_expect(failures, abs(fo - sum(f)) <= 1e-11 * abs(sum(f)), 'objective f %.17g, sum(f) %.17g', fo, sum(f));
gs = sum(gradA, 3);
failures = tarvex_expect(failures, isequal(size(go), [dim dim]) && max(abs(go(:) - gs(:))) <= 1e-11 * max(abs(gs(:))), ...
                         'objective g differs from sum(gradA, 3)');
failures = tarvex_expect(failures, tarvex_objective(M, c.A, c.Lambda) == fo, 'f alone differs from [f, g]');
for method = {'exact', 'adjoint'}
    [g1, f1] = Tarvex(c.args{:}, 'Method', method{1});
    [gsum, fsum] = Tarvex(c.args{:}, 'Method', method{1}, 'Sum', true);
    s1 = sum(g1, 3);
    failures = tarvex_expect(failures, isequal(size(gsum), [dim dim]) && isscalar(fsum) && ...
                             max(abs(gsum(:) - s1(:))) <= 1e-13 * max(abs(s1(:))) && ...
                             abs(fsum - sum(f1)) <= 1e-13 * abs(sum(f1)), '%s: ''Sum'' is not sum(gradA, 3)', method{1});
    [gthreads, fthreads] = Tarvex(c.args{:}, 'Method', method{1}, 'Sum', true, 'Threads', 3);
    failures = tarvex_expect(failures, tarvex_test_bits(gthreads, gsum) && tarvex_test_bits(fthreads, fsum), ...
                             '%s: ''Sum'' on 3 threads gives other bits', method{1});
end

% The fit: noise-free data of a known A are fitted back to it.
randn('state', 82);
Atrue = randn(dim);
Atrue = 0.8 * Atrue / max(abs(eig(Atrue)));
xt = randn(dim, 200);
xtp1 = Atrue ^ numLag * xt;
Mfree = tarvex_moments(xtp1, xt, zeros(dimE, 200), zeros(dimE, dimE, 200), dim, numLag);
% f goes to 0 here, so the tolerance (relative to max(1, |f|)) is an absolute
% one on the gradient: tighter than the default, for 1e-8 in A.
[A, info] = tarvex_fit(Mfree, Atrue + 0.01 * randn(dim), eye(dim), 'GradientTolerance', 1e-10);
failures = tarvex_expect(failures, max(abs(A(:) - Atrue(:))) <= 1e-8, 'the fit ends %.3g from A_true (%s)', ...
                         max(abs(A(:) - Atrue(:))), info.exitMessage);
infoFields = {'iterations'; 'evaluations'; 'f'; 'objective'; 'gradientNorm'; 'boundActive'; 'exitReason'; ...
              'exitMessage'; 'fHistory'; 'Lambda'; 'negLogLikelihood'; 'noiseRounds'};
failures = tarvex_expect(failures, isequal(fieldnames(info), infoFields), 'info has the fields %s', ...
                         strjoin(fieldnames(info)', ', '));
failures = tarvex_expect(failures, isequal(size(info.fHistory), [1, info.iterations + 1]) && ...
                         info.fHistory(end) == info.f, 'info.fHistory is %s', mat2str(size(info.fHistory)));

printed = evalc('[A2, info2] = tarvex_fit(M, c.A, Ldiag, ''MaxIterations'', 3, ''Display'', ''iter'');');
failures = tarvex_expect(failures, strcmp(info2.exitReason, 'maxIterations') && info2.iterations == 3, ...
                         'MaxIterations 3 ends with %s after %d iterations', info2.exitReason, info2.iterations);
lines = strsplit(strtrim(printed), "\n");
failures = tarvex_expect(failures, numel(lines) == 5 && ~isempty(strfind(lines{1}, 'Iteration')), ...
                         '''Display'', ''iter'' printed:\n%s', printed);
failures = tarvex_expect(failures, isempty(evalc('tarvex_fit(M, c.A, Ldiag, ''MaxIterations'', 3);')), ...
                         'the fit prints without ''Display'', ''iter''');

% Non-finite input is no error: f is NaN, and the fit ends at once with its reason.
withNaN = M;
withNaN.xt_xt(1, 1) = NaN;
failures = tarvex_expect(failures, isnan(tarvex_objective(withNaN, c.A, c.Lambda)), 'a NaN in M gave a finite f');
[Anan, infoNaN] = tarvex_fit(withNaN, c.A, Ldiag);
failures = tarvex_expect(failures, strcmp(infoNaN.exitReason, 'nonFinite') && isequal(Anan, c.A), ...
                         'a NaN in M ends the fit with %s', infoNaN.exitReason);
A0nan = c.A;
A0nan(2, 1) = NaN;
[~, infoA0] = tarvex_fit(M, A0nan, Ldiag);
failures = tarvex_expect(failures, strcmp(infoA0.exitReason, 'nonFinite'), 'a NaN in A0 ends the fit with %s', ...
                         infoA0.exitReason);

% numLag 1: dimE = dim; the moments are the sums written in Octave, and the
% functions that take M take them (their values are the summed objective's).
c1 = tarvex_test_case(3, 1, 30, 83, 'diagonal');
M1 = tarvex_moments(c1.xtp1, c1.xt, c1.posMeanE, c1.posCovE, 3, 1);
failures = tarvex_expect(failures, M1.numLag == 1 && isequal(size(M1.posCovE), [3 3]) && ...
                         isequal(size(M1.xt_posMeanE), [3 3]) && ...
                         max(max(abs(M1.xt_posMeanE - c1.xt * c1.posMeanE'))) <= 1e-12 * max(abs(M1.xt_posMeanE(:))) && ...
                         max(max(abs(M1.posCovE - sum(c1.posCovE, 3)))) <= 1e-12 * max(abs(M1.posCovE(:))), ...
                         'numLag 1: the moments differ from the sums written in Octave');
halves = tarvex_moments_add(tarvex_moments(c1.xtp1(:, 1:10), c1.xt(:, 1:10), c1.posMeanE(:, 1:10), ...
                                           c1.posCovE(:, :, 1:10), 3, 1), ...
                            tarvex_moments(c1.xtp1(:, 11:end), c1.xt(:, 11:end), c1.posMeanE(:, 11:end), ...
                                           c1.posCovE(:, :, 11:end), 3, 1));
failures = tarvex_expect(failures, halves.T == 30 && halves.numLag == 1, 'numLag 1: the added moments have T %g', halves.T);
[f1, g1] = tarvex_objective(M1, c1.A, c1.Lambda);
[A1, info1] = tarvex_fit(M1, c1.A, c1.Lambda, 'MaxIterations', 5);  % c1.Lambda is diagonal
failures = tarvex_expect(failures, isscalar(f1) && isequal(size(g1), [3 3]) && isequal(size(A1), [3 3]) && ...
                         info1.iterations <= 5, 'numLag 1: objective or fit gave the wrong shapes');
try
    Tarvex(c1.args{:});
    failures = tarvex_expect(failures, false, 'the eight-input call took numLag 1');
catch err
    failures = tarvex_expect(failures, isempty(err.identifier) && strcmp(err.message, 'k must be larger than 2.'), ...
                             'the eight-input call at numLag 1 raised "%s" (%s)', err.identifier, err.message);
end

% skipped and T: added up; a struct without skipped (an earlier version's)
% reads as 0 skipped, with the same objective.
weighted = M;
weighted.T = 2.5;
weighted.skipped = 2;
more = first;
more.skipped = 3;
sumWeighted = tarvex_moments_add(weighted, more, rmfield(rest, 'skipped'));
failures = tarvex_expect(failures, sumWeighted.T == 2.5 + cut + (T - cut) && sumWeighted.skipped == 5, ...
                         'the added moments have T %g and skipped %g', sumWeighted.T, sumWeighted.skipped);
earlier = rmfield(M, 'skipped');
failures = tarvex_expect(failures, tarvex_objective(earlier, c.A, c.Lambda) == fo && ...
                         tarvex_objective(weighted, c.A, c.Lambda) == fo, ...
                         'a struct without skipped, or with T of weighted steps, gives another f');
failures = tarvex_expect(failures, tarvex_moments_add(earlier, M).skipped == 0, 'an earlier struct does not read as 0 skipped');

% Bad calls and their identifiers.
M2 = tarvex_moments(c.xtp1(1:2, :), c.xt(1:2, :), c.posMeanE(1:6, :), c.posCovE(1:6, 1:6, :), 2, 3);
noField = rmfield(M, 'posCovE');
badSum = M;
badSum.xt_xt = zeros(dim, dim + 1);
negativeT = M;
negativeT.T = -1;
fractionSkipped = M;
fractionSkipped.skipped = 1.5;
hugeT = M;
hugeT.T = realmax;
bad = {{'moments: 5 inputs', @() tarvex_moments(data{1:5}), 'Tarvex:nrhs'}, ...
       {'moments: Centered 2', @() tarvex_moments(data{:}, 'Centered', 2), 'Tarvex:badOption'}, ...
       {'moments: xt transposed', @() tarvex_moments(c.xtp1, c.xt', c.posMeanE, c.posCovE, dim, numLag), 'Tarvex:badShape'}, ...
       {'moments: numLag 0', @() tarvex_moments(data{1:5}, 0), 'Tarvex:badLag'}, ...
       {'moments: numLag 1 for data of numLag 3', @() tarvex_moments(data{1:5}, 1), 'Tarvex:badShape'}, ...
       {'moments_add: one input', @() tarvex_moments_add(M), 'Tarvex:nrhs'}, ...
       {'moments_add: dims differ', @() tarvex_moments_add(M, M2), 'Tarvex:momentsMismatch'}, ...
       {'moments_add: centered differs', @() tarvex_moments_add(M, Mc), 'Tarvex:momentsMismatch'}, ...
       {'moments_add: a number', @() tarvex_moments_add(M, 3), 'Tarvex:badMoments'}, ...
       {'moments_add: numLag 1 and 3', @() tarvex_moments_add(M1, M), 'Tarvex:momentsMismatch'}, ...
       {'moments_add: T beyond the doubles', @() tarvex_moments_add(hugeT, hugeT), 'Tarvex:tooLarge'}, ...
       {'objective: T negative', @() tarvex_objective(negativeT, c.A, c.Lambda), 'Tarvex:badMoments'}, ...
       {'fit: skipped 1.5', @() tarvex_fit(fractionSkipped, c.A, Ldiag), 'Tarvex:badMoments'}, ...
       {'objective: no posCovE field', @() tarvex_objective(noField, c.A, c.Lambda), 'Tarvex:badMoments'}, ...
       {'objective: xt_xt of a wrong size', @() tarvex_objective(badSum, c.A, c.Lambda), 'Tarvex:badMoments'}, ...
       {'objective: A 2 x 2', @() tarvex_objective(M, eye(2), c.Lambda), 'Tarvex:badShape'}, ...
       {'objective: Lambda single', @() tarvex_objective(M, c.A, single(c.Lambda)), 'Tarvex:notRealDouble'}, ...
       {'fit: A0 a row', @() tarvex_fit(M, c.A(:)', Ldiag), 'Tarvex:badShape'}, ...
       {'fit: MaxIterations -1', @() tarvex_fit(M, c.A, Ldiag, 'MaxIterations', -1), 'Tarvex:badOption'}, ...
       {'fit: GradientTolerance 0', @() tarvex_fit(M, c.A, Ldiag, 'GradientTolerance', 0), 'Tarvex:badOption'}, ...
       {'fit: Display on', @() tarvex_fit(M, c.A, Ldiag, 'Display', 'on'), 'Tarvex:badOption'}, ...
       {'fit: a struct array', @() tarvex_fit([M, M], c.A, Ldiag), 'Tarvex:badMoments'}, ...
       {'unknown function', @() Tarvex('nosuch'), 'Tarvex:unknownFunction'}};
for k = 1:numel(bad)
    try
        bad{k}{2}();
        failures = tarvex_expect(failures, false, '%s: no error raised', bad{k}{1});
    catch err
        failures = tarvex_expect(failures, strcmp(err.identifier, bad{k}{3}), '%s: raised "%s" (%s), expected %s', ...
                                 bad{k}{1}, err.identifier, err.message, bad{k}{3});
    end
end
failures = tarvex_expect(failures, isequal(tarvex_moments(data{:}), M), 'a good call after the bad ones differs');
end
