function failures = octave_demo_test()
% The demo runs headless in Octave: its finite-difference check holds and it
% writes a real PNG figure.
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
failures = tarvex_expect(failures, isequal(size(result.gradA), [6 6 200]) && isequal(size(result.f), [1 200]), ...
                         'the demo computed gradA %s, f %s', mat2str(size(result.gradA)), mat2str(size(result.f)));
failures = tarvex_expect(failures, all(result.fdRelDiff < 1e-6), ...
                         'the demo''s finite differences disagree: %s', mat2str(result.fdRelDiff, 3));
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
