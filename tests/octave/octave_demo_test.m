function failures = octave_demo_test()
% The demo runs headless in Octave: the fit ends on its gradient tolerance
% much closer to A_true than A0, its table follows f down, its finite-
% difference checks hold, and it writes a real PNG figure.
failures = {};
workDir = getenv('TARVEX_WORK_DIR');
if isempty(workDir)
    workDir = tempname();
end
png = fullfile(workDir, 'tarvex_demo.png');
if exist(png, 'file')
    delete(png);
end
result = tarvex_demo(png);
sys = result.sys;
failures = tarvex_expect(failures, isequal(size(result.A), [6 6]) && result.M.T == 3000 && result.M.numLag == 3, ...
                         'the demo fitted A %s from %d steps', mat2str(size(result.A)), result.M.T);
failures = tarvex_expect(failures, strcmp(result.info.exitReason, 'gradientTolerance'), ...
                         'the fit ended with %s: %s', result.info.exitReason, result.info.exitMessage);
startError = norm(sys.A0 - sys.Atrue, 'fro');
endError = norm(result.A - sys.Atrue, 'fro');
failures = tarvex_expect(failures, endError < startError / 3, ...
                         'the fit ends %.4f from A_true, A0 was %.4f', endError, startError);
failures = tarvex_expect(failures, size(result.table, 1) == result.info.iterations + 1 && ...
                         isequal(result.table(:, 2)', result.info.fHistory) && ...
                         abs(result.table(end, 3) - endError) <= 1e-12, 'the table does not follow the fit');
failures = tarvex_expect(failures, all(diff(result.info.fHistory) <= 0), 'f went up during the fit');
failures = tarvex_expect(failures, all(result.fdRelDiff < 1e-6) && result.summedFdRelDiff < 1e-6, ...
                         'the demo''s finite differences disagree: %s, summed %.3g', ...
                         mat2str(result.fdRelDiff, 3), result.summedFdRelDiff);
failures = tarvex_expect(failures, all(result.objectiveRelDiff < 1e-12), ...
                         'the demo''s objective values disagree: %s', mat2str(result.objectiveRelDiff, 3));
failures = tarvex_expect(failures, exist(png, 'file') == 2, 'the demo wrote no %s', png);
if exist(png, 'file') == 2
    fid = fopen(png, 'r');
    bytes = fread(fid, [1, Inf], 'uint8=>uint8');
    fclose(fid);
    signature = uint8([137 80 78 71 13 10 26 10]);
    failures = tarvex_expect(failures, numel(bytes) > 8 && isequal(bytes(1:8), signature), ...
                             '%s does not start with the PNG signature', png);
    failures = tarvex_expect(failures, numel(bytes) > 10000, '%s has only %d bytes', png, numel(bytes));
    image = imread(png);
    failures = tarvex_expect(failures, size(image, 1) >= 400 && size(image, 2) >= 400 && ...
                             numel(unique(image(:))) > 16, ...
                             '%s is %s with %d distinct values: not a rendered figure', png, ...
                             mat2str(size(image)), numel(unique(image(:))));
end
end
