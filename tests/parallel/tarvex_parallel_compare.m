function failures = tarvex_parallel_compare(failures, label, args, chunkedOptions, tarvexOptions, nout)
%TARVEX_PARALLEL_COMPARE  tarvex_chunked against one call of Tarvex, bit for bit.
%   failures = tarvex_parallel_compare(failures, label, args, chunkedOptions,
%   tarvexOptions, nout) calls Tarvex(args{:}, tarvexOptions{:}) and
%   tarvex_chunked(args{:}, chunkedOptions{:}, tarvexOptions{:}), both with
%   nout (1 or 2) outputs, and records a failure for every output whose size
%   or bits differ, or for an error of either call.
direct = cell(1, nout);
chunked = cell(1, nout);
try
    [direct{:}] = Tarvex(args{:}, tarvexOptions{:});
    [chunked{:}] = tarvex_chunked(args{:}, chunkedOptions{:}, tarvexOptions{:});
catch err
    failures = tarvex_expect(failures, false, '%s: raised %s: %s', label, err.identifier, err.message);
    return;
end
names = {'gradA', 'f'};
for k = 1:nout
    failures = tarvex_expect(failures, tarvex_test_bits(chunked{k}, direct{k}), ...
                             '%s: %s differs from the single call (size %s, expected %s)', label, names{k}, ...
                             mat2str(size(chunked{k})), mat2str(size(direct{k})));
end
end
