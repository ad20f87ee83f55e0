function failures = octave_matlab_build_test()
% The Octave module and the MATLAB module Tarvex.mexa64 give the same bytes.
% Each case is written from Octave as a case file, run through the stand-in
% MATLAB host's runner (TARVEX_RUNNER) with TARVEX_MEXA64, and the runner's
% output doubles are compared byte for byte with Octave's output written by
% fwrite as little-endian doubles. Data are not symmetric anywhere (A, Lambda
% and the covariance pages), so a transposed read in either build shows; the
% error cases compare identifier and message; a struct (M, info) is compared
% field by field, and the last warning of each call by its identifier.
failures = {};
runner = requiredFile('TARVEX_RUNNER');
mexa64 = requiredFile('TARVEX_MEXA64');
workDir = getenv('TARVEX_WORK_DIR');
if isempty(workDir)
    workDir = tempname();
end
if ~exist(workDir, 'dir')
    mkdir(workDir);
end

cases = {};
c2 = tarvex_test_case(3, 2, 5, 61, 'general');
c3 = tarvex_test_case(4, 3, 4, 62, 'general');
c5 = tarvex_test_case(2, 5, 3, 63, 'general');
cases{end + 1} = {'lag2', 2, c2.args};
cases{end + 1} = {'lag3', 2, c3.args};
cases{end + 1} = {'lag5', 2, c5.args};
cases{end + 1} = {'lag2_reference', 2, [c2.args, {'Method', 'reference'}]};
cases{end + 1} = {'lag3_adjoint_threads3', 2, [c3.args, {'Method', 'adjoint', 'Threads', 3}]};
cases{end + 1} = {'lag3_one_output', 1, c3.args};
zeroDiagonal = c2.args;
zeroDiagonal{8}(2, 2) = 0;  % Inf and NaN entries: their bits must match too
cases{end + 1} = {'lag2_zero_on_diagonal', 2, zeroDiagonal};
cases{end + 1} = {'lag2_T0', 2, {zeros(3, 0), zeros(3, 0), c2.A, zeros(6, 0), zeros(6, 6, 0), 3, 2, c2.Lambda}};
lag1 = c2.args;
lag1{7} = 1;
cases{end + 1} = {'lag1', 1, lag1};
short = c3.args;
short{5} = short{5}(:, :, 1:end - 1);
cases{end + 1} = {'posCovE_short', 1, short};
cases{end + 1} = {'lag3_sum', 2, [c3.args, {'Sum', 1}]};
cases{end + 1} = {'lag2_sum_reference_threads2', 2, [c2.args, {'Method', 'reference', 'Sum', 1, 'Threads', 2}]};
wrongShape = c3.args;
wrongShape{3} = wrongShape{3}(:).';
cases{end + 1} = {'A_as_a_row', 1, wrongShape};
momentsArgs = c3.args([1 2 4 5 6 7]);
cases{end + 1} = {'moments_centered_2', 1, [{'moments'}, momentsArgs, {'Centered', 2}]};
moments2 = c2.args([1 2 4 5 6 7]);
cases{end + 1} = {'moments_xt_transposed', 1, [{'moments'}, moments2(1), {c2.xt.'}, moments2(3:end)]};
cases{end + 1} = {'unknown_function', 1, {'nosuch', 1}};
cases{end + 1} = {'moments_lag3_threads3', 1, [{'moments'}, momentsArgs, {'Threads', 3, 'Centered', 1}]};
cases{end + 1} = {'moments_lag2', 1, [{'moments'}, moments2]};
% The M-step's functions and options, and their warnings.
weights = abs(sin(1:c3.T));
weights(2) = 0;
cases{end + 1} = {'moments_step_weights', 1, [{'moments'}, momentsArgs, {'StepWeights', weights}]};
holes = momentsArgs;
holes{1}(1, 3) = NaN;
cases{end + 1} = {'moments_skip_non_finite', 1, [{'moments'}, holes, {'SkipNonFinite', true, 'Threads', 2}]};
d = tarvex_test_em_data(3, 2, 60, 64);
M = tarvex_moments(d.args{:});
full = [1 0.2 0; 0.2 2 -0.1; 0 -0.1 1.5];
cases{end + 1} = {'objective_inverse', 2, {'objective', M, d.Atrue, full, 'InvLambda', 'inverse'}};
cases{end + 1} = {'noise_full', 1, {'noise', M, d.Atrue, 'Form', 'full'}};
cases{end + 1} = {'hessian_inverse_ridge', 1, {'hessian', M, d.Atrue, full, 'InvLambda', 'inverse', 'Ridge', 0.5}};
cases{end + 1} = {'fit_noise_full', 2, {'fit', M, zeros(3), eye(3), 'Noise', 'full'}};
cases{end + 1} = {'fit_fixed_l1_bound', 2, {'fit', M, 0.1 * eye(3), eye(3), 'Fixed', logical(eye(3)), 'L1', 2, ...
                                            'MaxSpectralRadius', 0.5, 'Ridge', 1, 'Prior', 0.2 * ones(3)}};
cases{end + 1} = {'fit_bad_lambda', 2, {'fit', M, zeros(3), [1 2 0; 2 1 0; 0 0 1]}};
covariances = d.args;
covariances{2} = covariances{2} + 3;
covariances{3} = 1 + d.posMeanE;
covariances{4} = repmat(0.01 * eye(6), [1 1 d.T]);
cases{end + 1} = {'moments_not_second_moments', 1, [{'moments'}, covariances]};
wrong = tarvex_moments(covariances{:});
cases{end + 1} = {'fit_negative_objective', 2, {'fit', wrong, zeros(3), eye(3), 'MaxIterations', 30}};

for k = 1:numel(cases)
    [name, nlhs, args] = deal(cases{k}{:});
    caseFile = fullfile(workDir, [name '.case']);
    resultFile = fullfile(workDir, [name '.result']);
    tarvex_test_write_case(caseFile, name, nlhs, args);
    [status, output] = system(sprintf('"%s" "%s" "%s" "%s" 2>&1', runner, mexa64, caseFile, resultFile));
    if status ~= 0
        failures = tarvex_expect(failures, false, '%s: the runner exited with %d: %s', name, status, output);
        continue;
    end
    matlab = tarvex_test_read_result(resultFile);

    outputs = cell(1, nlhs);
    lastwarn('');
    try
        [outputs{:}] = Tarvex(args{:});
        octaveOk = true;
    catch err
        octaveOk = false;
    end
    % The last warning of the call, in both builds.
    [~, warned] = lastwarn();
    if isempty(matlab.warnings)
        matlabWarned = '';
    else
        matlabWarned = matlab.warnings(end).id;
    end
    failures = tarvex_expect(failures, strcmp(warned, matlabWarned), '%s: warning "%s" in Octave, "%s" in the MATLAB build', ...
                             name, warned, matlabWarned);
    failures = tarvex_expect(failures, octaveOk == matlab.ok, '%s: succeeds in %s only', name, ...
                             ifelse(octaveOk, 'Octave', 'the MATLAB build'));
    if ~octaveOk && ~matlab.ok
        failures = tarvex_expect(failures, strcmp(err.identifier, matlab.id), ...
                                 '%s: identifier "%s" in Octave, "%s" in the MATLAB build', name, err.identifier, matlab.id);
        failures = tarvex_expect(failures, strcmp(err.message, matlab.message), ...
                                 '%s: message "%s" in Octave, "%s" in the MATLAB build', name, err.message, matlab.message);
    elseif octaveOk && matlab.ok
        for slot = 1:nlhs
            other = matlab.outputs{slot};
            if isstruct(outputs{slot})
                % A moments struct: the same fields in the same order, each with the same bytes.
                names = fieldnames(outputs{slot})';
                failures = tarvex_expect(failures, strcmp(other.class, 'struct') && isequal(other.names, names), ...
                                         '%s, output %d: other fields in the MATLAB build', name, slot);
                for f = 1:min(numel(names), numel(other.values))
                    failures = tarvex_expect(failures, sameBytes(double(outputs{slot}.(names{f})), ...
                                                                 other.values{f}, workDir), ...
                                             '%s, output %d, field %s: the bytes differ from the MATLAB build', ...
                                             name, slot, names{f});
                end
                continue;
            end
            failures = tarvex_expect(failures, isequal(other.dims, size(outputs{slot})), ...
                                     '%s, output %d: %s in Octave, %s in the MATLAB build', name, slot, ...
                                     mat2str(size(outputs{slot})), mat2str(other.dims));
            failures = tarvex_expect(failures, sameBytes(outputs{slot}, other, workDir), ...
                                     '%s, output %d: the bytes differ from the MATLAB build', name, slot);
        end
    end
end
fprintf('%d cases compared with %s\n', numel(cases), mexa64);
end

% Octave's value written by fwrite as little-endian doubles against the
% runner's bytes, and the same dimensions.
function same = sameBytes(value, other, workDir)
octaveFile = fullfile(workDir, 'octave_value.bin');
fid = fopen(octaveFile, 'w', 'ieee-le');
fwrite(fid, value, 'double', 0, 'ieee-le');
fclose(fid);
fid = fopen(octaveFile, 'r');
octaveBytes = fread(fid, [1, Inf], 'uint8=>uint8');
fclose(fid);
same = isequal(other.dims, size(value)) && numel(octaveBytes) == 8 * numel(value) && ...
       isequal(octaveBytes(:), other.bytes(:));
end

function file = requiredFile(variable)
file = getenv(variable);
if isempty(file) || ~exist(file, 'file')
    error('%s must name an existing file (got "%s").', variable, file);
end
end

function value = ifelse(condition, a, b)
if condition
    value = a;
else
    value = b;
end
end
