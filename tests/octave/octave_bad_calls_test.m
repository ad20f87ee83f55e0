function failures = octave_bad_calls_test()
% Every bad call ends in an Octave error carrying the module's identifier
% (numLag 1: the empty identifier and exactly "k must be larger than 2."),
% Octave survives it, and the next good call returns the same bits as before.
failures = {};
c = tarvex_test_case(2, 2, 3, 31, 'general');
good = c.args;
[gradGood, fGood] = Tarvex(good{:});

calls = badCalls(c);
for k = 1:numel(calls)
    call = calls{k};
    outputs = cell(1, call.nargout);
    raised = false;
    try
        [outputs{:}] = Tarvex(call.args{:});
    catch err
        raised = true;
        failures = tarvex_expect(failures, strcmp(err.identifier, call.id), ...
                                 '%s: identifier "%s", expected "%s" (message: %s)', ...
                                 call.label, err.identifier, call.id, err.message);
        if ~isempty(call.message)
            failures = tarvex_expect(failures, strcmp(err.message, call.message), ...
                                     '%s: message "%s", expected exactly "%s"', call.label, err.message, call.message);
        end
    end
    failures = tarvex_expect(failures, raised, '%s: no error raised', call.label);

    [gradA, f] = Tarvex(good{:});
    failures = tarvex_expect(failures, isequal(gradA, gradGood) && isequal(f, fGood), ...
                             'the good call after "%s" changed its result', call.label);
end
fprintf('%d bad calls checked\n', numel(calls));
end

function calls = badCalls(c)
args = c.args;
dim = c.dim; numLag = c.numLag; T = c.T; dimE = dim * numLag;
calls = {};
calls{end + 1} = bad('no inputs', {}, 'Tarvex:nrhs');
calls{end + 1} = bad('7 inputs', args(1:7), 'Tarvex:nrhs');
calls{end + 1} = bad('3 outputs', args, 'Tarvex:nlhs', 3);

% Array inputs of every class or storage that is not a real full double.
names = {'xtp1', 'xt', 'A', 'posMeanE', 'posCovE', 'Lambda'};
positions = [1 2 3 4 5 8];
kinds = {'single', 'int32', 'uint8', 'logical', 'char', 'cell', 'struct', 'complex', 'sparse'};
for p = 1:numel(positions)
    for k = 1:numel(kinds)
        changed = args;
        changed{positions(p)} = convertTo(args{positions(p)}, kinds{k});
        calls{end + 1} = bad(sprintf('%s as %s', names{p}, kinds{k}), changed, 'Tarvex:notRealDouble'); %#ok<AGROW>
    end
end

% dim (input 6) and numLag (input 7): not a real numeric scalar, or not finite
% and not negative.
sizeValues = {{'a string', 'x'}, {'a pair', [2 2]}, {'empty', []}, {'NaN', NaN}, {'Inf', Inf}, ...
              {'-Inf', -Inf}, {'-1', -1}, {'complex', complex(2, 1)}, {'a cell', {2}}, ...
              {'logical', true}, {'a struct', struct('n', 2)}};
for position = [6 7]
    for k = 1:numel(sizeValues)
        changed = args;
        changed{position} = sizeValues{k}{2};
        calls{end + 1} = bad(sprintf('input %d %s', position, sizeValues{k}{1}), changed, 'Tarvex:badSize'); %#ok<AGROW>
    end
end

calls{end + 1} = bad('numLag 0', withArg(args, 7, 0), 'Tarvex:badLag');
calls{end + 1} = bad('numLag 0.7 (truncates to 0)', withArg(args, 7, 0.7), 'Tarvex:badLag');
calls{end + 1} = bad('numLag 1', withArg(args, 7, 1), '', 1, 'k must be larger than 2.');
calls{end + 1} = bad('numLag 1.9 (truncates to 1)', withArg(args, 7, 1.9), '', 1, 'k must be larger than 2.');
calls{end + 1} = bad('numLag 1 with two outputs', withArg(args, 7, 1), '', 2, 'k must be larger than 2.');

calls{end + 1} = bad('dim 2^31', withArg(args, 6, 2^31), 'Tarvex:tooLarge');
calls{end + 1} = bad('numLag 1e300', withArg(args, 7, 1e300), 'Tarvex:tooLarge');
calls{end + 1} = bad('dim and numLag 2^31-1 (dimE^2 overflows)', ...
                     withArg(withArg(args, 6, 2^31 - 1), 7, 2^31 - 1), 'Tarvex:tooLarge');

% Shapes: one step short is Tarvex:tooSmall; rows, pages or A and Lambda of
% another shape are Tarvex:badShape.
calls{end + 1} = bad('xtp1 one step short', withArg(args, 1, c.xtp1(:, 1:T - 1)), 'Tarvex:tooSmall');
calls{end + 1} = bad('xt with dim-1 rows', withArg(args, 2, c.xt(1:dim - 1, :)), 'Tarvex:badShape');
calls{end + 1} = bad('A as a row', withArg(args, 3, c.A(:).'), 'Tarvex:badShape');
calls{end + 1} = bad('A one value short', withArg(args, 3, c.A(1:dim * dim - 1)), 'Tarvex:badShape');
calls{end + 1} = bad('posMeanE transposed', withArg(args, 4, c.posMeanE.'), 'Tarvex:badShape');
calls{end + 1} = bad('posMeanE one step short', withArg(args, 4, c.posMeanE(:, 1:T - 1)), 'Tarvex:tooSmall');
calls{end + 1} = bad('posCovE pages side by side', withArg(args, 5, reshape(c.posCovE, dimE, dimE * T)), ...
                     'Tarvex:badShape');
calls{end + 1} = bad('posCovE one page short', withArg(args, 5, c.posCovE(:, :, 1:T - 1)), 'Tarvex:tooSmall');
calls{end + 1} = bad('Lambda as a column', withArg(args, 8, c.Lambda(:)), 'Tarvex:badShape');
calls{end + 1} = bad('Lambda with an extra column', withArg(args, 8, [c.Lambda, ones(dim, 1)]), 'Tarvex:badShape');
calls{end + 1} = bad('dim 3 for 2 x 2 data', withArg(args, 6, 3), 'Tarvex:badShape');
calls{end + 1} = bad('''Sum'' not true or false', [args, {'Sum', 'yes'}], 'Tarvex:badOption');
end

function call = bad(label, args, id, nargout, message)
if nargin < 4
    nargout = 1;
end
if nargin < 5
    message = '';
end
call = struct('label', label, 'id', id, 'nargout', nargout, 'message', message);
call.args = args;
end

function args = withArg(args, position, value)
args{position} = value;
end

function y = convertTo(x, kind)
switch kind
    case {'single', 'int32', 'uint8'}
        y = cast(x, kind);
    case 'logical'
        y = x ~= 0;
    case 'char'
        y = char(65 + mod(abs(round(100 * x)), 26));
    case 'cell'
        y = num2cell(x);
    case 'struct'
        y = struct('value', x);
    case 'complex'
        y = complex(x, 1);
    case 'sparse'
        y = sparse(x(:, :));
end
end
