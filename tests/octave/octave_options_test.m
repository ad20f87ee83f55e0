function failures = octave_options_test()
% The name-value options through Octave: every method runs, 'exact' has the
% bits of 'reference', 'adjoint' agrees to 1e-12 relative; every thread count
% gives the same bytes; the bad options raise Tarvex:badOption; the second
% output f is the objective of the formula (1e-12 relative).
failures = {};
%        dim numLag T   seed  (reference cost grows as numLag^2 * dim^7: dim <= 5)
cases = [2   2      9   51
         3   3      17  52
         4   2      11  53
         5   3      6   54];
for row = 1:size(cases, 1)
    c = tarvex_test_case(cases(row, 1), cases(row, 2), cases(row, 3), cases(row, 4), 'general');
    label = sprintf('dim %d, numLag %d, T %d', c.dim, c.numLag, c.T);
    [reference, fReference] = Tarvex(c.args{:}, 'Method', 'reference');
    [exact, fExact] = Tarvex(c.args{:}, 'Method', 'exact');
    [byDefault, fDefault] = Tarvex(c.args{:});
    adjoint = Tarvex(c.args{:}, 'Method', 'adjoint');
    failures = tarvex_expect(failures, tarvex_test_bits(exact, reference) && tarvex_test_bits(fExact, fReference), ...
                             '%s: exact differs from reference', label);
    failures = tarvex_expect(failures, tarvex_test_bits(byDefault, exact) && tarvex_test_bits(fDefault, fExact), ...
                             '%s: the default method is not exact', label);
    for t = 1:c.T
        r = reference(:, :, t);
        a = adjoint(:, :, t);
        err = max(abs(a(:) - r(:))) / max(abs(r(:)));
        failures = tarvex_expect(failures, err <= 1e-12, '%s, step %d: adjoint differs from reference by %.3g', ...
                                 label, t, err);
    end
    failures = tarvex_expect(failures, tarvex_test_bits(Tarvex(c.args{:}, 'method', 'REFERENCE'), reference), ...
                             '%s: option names and values are not matched regardless of case', label);
    failures = tarvex_expect(failures, tarvex_test_bits(Tarvex(c.args{:}, 'Method', 'adjoint', 'Method', 'exact'), exact), ...
                             '%s: a later Method does not override an earlier one', label);

    for method = {'exact', 'reference', 'adjoint'}
        [one, fOne] = Tarvex(c.args{:}, 'Method', method{1}, 'Threads', 1);
        for threads = [0 2 3 8 1024]
            [g, f] = Tarvex(c.args{:}, 'Method', method{1}, 'Threads', threads);
            failures = tarvex_expect(failures, tarvex_test_bits(g, one) && tarvex_test_bits(f, fOne), ...
                                     '%s, %s: Threads %d gives other bits than Threads 1', label, method{1}, threads);
        end
    end

    % f: the formula with the module's invLambda, whatever the method.
    W = tarvex_test_inv_lambda(c.Lambda);
    failures = tarvex_expect(failures, isequal(size(fReference), [1 c.T]), '%s: f is %s', label, mat2str(size(fReference)));
    [~, fAdjoint] = Tarvex(c.args{:}, 'Method', 'adjoint', 'Threads', 2);
    for t = 1:c.T
        expected = tarvex_test_objective(c.A, W, c.xtp1(:, t), c.xt(:, t), c.posMeanE(:, t), c.posCovE(:, :, t), c.numLag);
        failures = tarvex_expect(failures, abs(fReference(t) - expected) <= 1e-12 * abs(expected) && ...
                                 abs(fAdjoint(t) - expected) <= 1e-12 * abs(expected), ...
                                 '%s, step %d: f = %.17g (adjoint %.17g), formula %.17g', ...
                                 label, t, fReference(t), fAdjoint(t), expected);
    end
end

% Bad options.
c = tarvex_test_case(2, 2, 3, 55, 'general');
good = Tarvex(c.args{:});
badOptions = {{'unknown name', {'Speed', 1}}, ...
              {'unknown method', {'Method', 'fast'}}, ...
              {'method as a number', {'Method', 1}}, ...
              {'name without a value', {'Method'}}, ...
              {'second name without a value', {'Method', 'exact', 'Threads'}}, ...
              {'name not a string', {3, 'exact'}}, ...
              {'Threads -1', {'Threads', -1}}, ...
              {'Threads 1.5', {'Threads', 1.5}}, ...
              {'Threads ''x''', {'Threads', 'x'}}, ...
              {'Threads 1025', {'Threads', 1025}}, ...
              {'Threads NaN', {'Threads', NaN}}, ...
              {'Threads [1 2]', {'Threads', [1 2]}}, ...
              {'Threads complex', {'Threads', complex(2, 1)}}};
for k = 1:numel(badOptions)
    label = badOptions{k}{1};
    try
        Tarvex(c.args{:}, badOptions{k}{2}{:});
        failures = tarvex_expect(failures, false, '%s: no error raised', label);
    catch err
        failures = tarvex_expect(failures, strcmp(err.identifier, 'Tarvex:badOption'), ...
                                 '%s: identifier "%s" (message: %s)', label, err.identifier, err.message);
    end
end
failures = tarvex_expect(failures, tarvex_test_bits(Tarvex(c.args{:}), good), 'a good call after the bad options differs');
end
