function [gradA, f] = tarvex_chunked(varargin)
%TARVEX_CHUNKED  Tarvex over consecutive chunks of time steps, run in parallel processes or on a cluster.
%   gradA = tarvex_chunked(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)
%   [gradA, f] = tarvex_chunked(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda)
%   [...] = tarvex_chunked(..., 'Chunks', K, 'Cluster', CONNECTIONS, 'Path', FOLDERS)
%   [...] = tarvex_chunked(..., 'Method', M, 'Threads', N)
%
%   Splits the T time steps into K consecutive chunks of (nearly) equal
%   length, calls Tarvex on every chunk in a process of its own and joins the
%   results: gradA (dim x dim x T) along the third dimension, f (1 x T) along
%   the second. Chunks pay off across machines (a cluster); on one machine a
%   single call with Tarvex's 'Threads' option is faster, as it starts no
%   processes and copies no data. The steps of a Tarvex call are independent of each other, so
%   the result has the same bits as the single call
%   Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, ...).
%   The inputs are those of Tarvex (see `help Tarvex`); f is computed only
%   when it is asked for.
%
%   Options of tarvex_chunked (names in any case):
%     'Chunks'   K, a positive integer: the number of chunks; more chunks
%                than steps give one step per chunk. Default: one chunk per
%                process that runs them (the number of processor cores here,
%                or the sum over the cluster's servers of their processes).
%     'Cluster'  CONNECTIONS returned by pconnect (Octave's parallel
%                package): the chunks run on the servers with netcellfun.
%                Default [] runs them on this machine with parcellfun, in
%                one Octave process per processor core.
%     'Path'     a folder or a cell array of folders added to the search path
%                of the cluster's server sessions before the run: they call
%                tarvex_chunked.m and the Tarvex module. Default: the folders
%                that hold both on this machine (for the same layout on every
%                machine, e.g. a shared file system); {} adds nothing. The
%                folders go in front of the path, the first one first.
%   Every other name-value pair ('Method', 'Threads', 'Sum') is passed to
%   each call of Tarvex. With 'Sum', true each chunk returns its sums and
%   they are added in chunk order: gradA is dim x dim and f a scalar, equal
%   to those of one call up to rounding (not bit for bit, since the steps
%   are grouped by chunk). 'Threads' is per chunk: with one process per
%   core, keep the default 1.
%
%   A cluster: start a server on each machine with pserver (from the
%   package's default, TLS with SRP authentication: generate the
%   credentials with parallel_generate_srp_data), then on the client
%     pkg load parallel
%     connections = pconnect({'node1', 'node2'});
%     [gradA, f] = tarvex_chunked(xtp1, xt, A, posMeanE, posCovE, dim, numLag, ...
%                                 Lambda, 'Cluster', connections, 'Chunks', 64);
%     sclose(connections);
%   Each server runs its chunks with parcellfun in one process per core
%   (network_set(connections, 'nlocaljobs', n) changes that number).
%
%   In Octave the parallel package must be installed (Debian: octave-parallel;
%   or pkg install -forge parallel); it is loaded when needed. The local
%   worker processes get this session's search path and current folder.
%
%   In MATLAB there is no parcellfun: the chunks run in a parfor loop, on the
%   workers of a parallel pool when the Parallel Computing Toolbox provides
%   one, one after the other otherwise; the default 'Chunks' is the pool's
%   number of workers (1 without a pool). 'Cluster' and 'Path' do not apply
%   there: a pool's workers need the Tarvex module on their path.
%
%   Errors: every error of Tarvex for its inputs and options, with Tarvex's
%   identifier, also when it is raised while a chunk runs (the message then
%   names the chunk and its steps); and
%     Tarvex:badOption    'Chunks' not a positive integer, 'Cluster' not a
%                         connections object with a server, 'Path' not a
%                         folder name or a cell array of them, or one of
%                         these without a value.
%     Tarvex:noParallel   Octave without the parallel package.
%     Tarvex:chunkFailed  a worker process or server could not run a chunk
%                         (e.g. tarvex_chunked.m not on a server's path).
%
%   Example:
%     dim = 3; numLag = 2; T = 1000; dimE = dim * numLag;
%     A = [0.5 0.1 0; -0.2 0.4 0.1; 0 0.3 0.2];
%     xt = reshape(sin(1:dim*T), dim, T);
%     xtp1 = reshape(cos(1:dim*T), dim, T);
%     posMeanE = reshape(sin(0.5 * (1:dimE*T)), dimE, T);
%     posCovE = repmat(eye(dimE), [1 1 T]);
%     Lambda = diag([2 1 0.5]);
%     [gradA, f] = tarvex_chunked(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda, 'Chunks', 8);
%     [gradA1, f1] = Tarvex(xtp1, xt, A, posMeanE, posCovE, dim, numLag, Lambda);
%     isequal(gradA, gradA1) && isequal(f, f1)     % true
%
%   See also TARVEX.

[tarvexArgs, options] = splitOptions(varargin);
wantF = nargout > 1;
runOnCluster = ~isempty(options.Cluster);
inOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;

steps = chunkableSteps(tarvexArgs);
if isempty(steps)
    % Bad inputs or no steps: the single call gives Tarvex's own error or
    % its empty result.
    [gradA, f] = callTarvex(wantF, tarvexArgs{:});
    return;
end
[xtp1, xt, A, posMeanE, posCovE, ~, ~, Lambda] = tarvexArgs{1:8};
passedOptions = tarvexArgs(9:end);
dim = steps.dim;
dimE = steps.dimE;
T = steps.T;

% A call on no steps checks A, Lambda and the Tarvex options here, so that a
% bad one raises Tarvex's error before any process starts.
callTarvex(false, zeros(dim, 0), zeros(dim, 0), A, zeros(dimE, 0), zeros(dimE, dimE, 0), ...
           tarvexArgs{6:8}, passedOptions{:});

if inOctave
    loadParallelPackage();
    if runOnCluster
        servers = serverConnections(options.Cluster);
    end
end
K = options.Chunks;
if isempty(K)
    if ~inOctave
        K = 1;
        pool = currentPool();
        if ~isempty(pool)
            K = pool.NumWorkers;
        end
    elseif runOnCluster
        info = network_get_info(servers);
        processes = [info.nlocaljobs];
        processes(processes == 0) = [info(processes == 0).nproc];
        K = sum(processes);
    else
        K = nproc();
    end
end
K = min(K, T);

% Chunk k holds the steps edges(k)+1 .. edges(k+1), cut out by linear index
% because Tarvex reads every array in column-major order.
edges = floor((0:K) * T / K);
x1Chunks = cell(1, K);
x0Chunks = cell(1, K);
meanChunks = cell(1, K);
covChunks = cell(1, K);
for k = 1:K
    first = edges(k);
    n = edges(k + 1) - first;
    x1Chunks{k} = reshape(xtp1(dim * first + (1:dim * n)), dim, n);
    x0Chunks{k} = reshape(xt(dim * first + (1:dim * n)), dim, n);
    meanChunks{k} = reshape(posMeanE(dimE * first + (1:dimE * n)), dimE, n);
    covChunks{k} = reshape(posCovE(dimE * dimE * first + (1:dimE * dimE * n)), dimE, dimE, n);
end

gradParts = cell(1, K);
fParts = cell(1, K);
if ~inOctave
    sizes = tarvexArgs(6:7);
    parfor k = 1:K
        [gradParts{k}, fParts{k}] = callTarvex(wantF, x1Chunks{k}, x0Chunks{k}, A, meanChunks{k}, ...
                                               covChunks{k}, sizes{:}, Lambda, passedOptions{:});
    end
else
    % The processes call the subfunction runChunk, found in this file on
    % their search path. It returns the error of a failed Tarvex call as a
    % value, since the package's workers do not report an error's identifier
    % and message; the error handler covers a chunk that could not run at all.
    % (It travels as text: no quotes inside its strings, no cell literals.)
    fixed = struct('A', A, 'sizes', {tarvexArgs(6:7)}, 'Lambda', Lambda, 'options', {passedOptions}, ...
                   'nout', 1 + wantF);
    fixedChunks = repmat({fixed}, 1, K);
    notRun = @(err, varargin) struct('ok', false, 'identifier', 'Tarvex:chunkFailed', 'message', ...
                                     ['the chunk did not run in its worker process (tarvex_chunked.m and the ' ...
                                      'module must be on its path, see the Path option; the worker reported: ' ...
                                      err.message ')']);
    if runOnCluster
        addServerPath(servers, options.Path);
        results = netcellfun(servers, @runChunk, x1Chunks, x0Chunks, meanChunks, covChunks, fixedChunks, ...
                             'UniformOutput', false, 'ErrorHandler', notRun);
    else
        results = parcellfun(nproc(), @runChunk, x1Chunks, x0Chunks, meanChunks, covChunks, fixedChunks, ...
                             'UniformOutput', false, 'ErrorHandler', notRun);
    end
    for k = 1:K
        result = results{k};
        if ~result.ok
            error(struct('identifier', result.identifier, ...
                         'message', sprintf('tarvex_chunked, chunk %d (steps %d..%d): %s', ...
                                            k, edges(k) + 1, edges(k + 1), result.message)));
        end
        gradParts{k} = result.outputs{1};
        if wantF
            fParts{k} = result.outputs{2};
        end
    end
end

if summed(passedOptions)
    % Each chunk returned its own sums: they are added in chunk order.
    gradA = sum(cat(3, gradParts{:}), 3);
    f = [];
    if wantF
        f = sum([fParts{:}]);
    end
    return;
end
gradA = cat(3, gradParts{:});
f = [];
if wantF
    f = [fParts{:}];
end
end

% Whether the options passed to Tarvex end with 'Sum' true (the last pair
% counts, as in Tarvex, which has checked them).
function yes = summed(passedOptions)
yes = false;
for k = 1:2:numel(passedOptions) - 1
    if ischar(passedOptions{k}) && strcmpi(passedOptions{k}, 'Sum')
        yes = isequal(double(passedOptions{k + 1}), 1);
    end
end
end

% ---- Arguments ---------------------------------------------------------------

% The first eight inputs and the options that are not tarvex_chunked's own
% go to Tarvex unchanged (Tarvex checks them); 'Chunks', 'Cluster' and
% 'Path' are taken out and checked here.
function [tarvexArgs, options] = splitOptions(args)
options = struct('Chunks', [], 'Cluster', [], 'Path', {{}});
pathGiven = false;
own = {'Chunks', 'Cluster', 'Path'};
keep = true(1, numel(args));
k = 9;
while k <= numel(args)
    name = args{k};
    match = [];
    if ischar(name) && isrow(name)
        match = find(strcmpi(name, own), 1);
    end
    if isempty(match)
        k = k + 2;
        continue;
    end
    if k == numel(args)
        error('Tarvex:badOption', 'tarvex_chunked: option ''%s'' (input %d) has no value.', own{match}, k);
    end
    value = args{k + 1};
    switch own{match}
        case 'Chunks'
            if ~(isnumeric(value) && isreal(value) && isscalar(value) && value >= 1 && value == fix(value) ...
                 && isfinite(value))
                error('Tarvex:badOption', 'tarvex_chunked: ''Chunks'' (input %d) must be a positive integer.', k + 1);
            end
            value = double(value);
        case 'Cluster'
            if ~(isempty(value) && isnumeric(value)) && ~isa(value, 'pconnections')
                error('Tarvex:badOption', ...
                      'tarvex_chunked: ''Cluster'' (input %d) must be connections returned by pconnect, or [].', k + 1);
            end
        case 'Path'
            if ischar(value) && (isrow(value) || isempty(value))
                value = {value};
            end
            if ~iscellstr(value)
                error('Tarvex:badOption', ...
                      'tarvex_chunked: ''Path'' (input %d) must be a folder name or a cell array of folder names.', k + 1);
            end
            value = value(~cellfun(@isempty, value));
            pathGiven = true;
    end
    options.(own{match}) = value;
    keep([k, k + 1]) = false;
    k = k + 2;
end
if ~pathGiven
    % The module first: this folder may hold the help text Tarvex.m.
    options.Path = {fileparts(which('Tarvex')), fileparts(mfilename('fullpath'))};
    options.Path = options.Path(~cellfun(@isempty, options.Path));
    if numel(options.Path) == 2 && strcmp(options.Path{1}, options.Path{2})
        options.Path = options.Path(1);
    end
end
tarvexArgs = args(keep);
end

% The sizes of a call that can be cut into chunks: eight inputs, dim and
% numLag valid, every array a real full double holding the values of T > 0
% steps. Empty otherwise: those calls go to Tarvex whole.
function steps = chunkableSteps(args)
steps = [];
if numel(args) < 8
    return;
end
[xtp1, xt, ~, posMeanE, posCovE, dim, numLag] = args{1:7};
if ~validCount(dim, 1) || ~validCount(numLag, 2)
    return;
end
dim = fix(double(dim));
dimE = dim * fix(double(numLag));
T = size(xt, 2);
arrays = args([1:5, 8]);
if T == 0 || ~all(cellfun(@isRealFullDouble, arrays))
    return;
end
% Shapes as Tarvex checks them (a call of another shape goes to Tarvex whole
% and raises its error); the chunks are then cut out column by column.
if size(xtp1, 1) ~= dim || size(xt, 1) ~= dim || size(posMeanE, 1) ~= dimE || size(posCovE, 1) ~= dimE || ...
   size(posCovE, 2) ~= dimE
    return;
end
if numel(xtp1) < dim * T || numel(xt) < dim * T || numel(posMeanE) < dimE * T || ...
   numel(posCovE) < dimE * dimE * T
    return;
end
steps = struct('dim', dim, 'dimE', dimE, 'T', T);
end

function valid = validCount(value, least)
valid = isnumeric(value) && isreal(value) && isscalar(value) && ~issparse(value) && ...
        isfinite(double(value)) && fix(double(value)) >= least;
end

function yes = isRealFullDouble(value)
yes = isa(value, 'double') && isreal(value) && ~issparse(value);
end

function [gradA, f] = callTarvex(wantF, varargin)
f = [];
if wantF
    [gradA, f] = Tarvex(varargin{:});
else
    gradA = Tarvex(varargin{:});
end
end

% One chunk in a worker process: Tarvex's outputs, or the error it raised.
function result = runChunk(x1, x0, mu, C, fixed)
result = struct('ok', true, 'identifier', '', 'message', '', 'outputs', {cell(1, fixed.nout)});
try
    [result.outputs{:}] = Tarvex(x1, x0, fixed.A, mu, C, fixed.sizes{:}, fixed.Lambda, fixed.options{:});
catch err
    result.ok = false;
    result.identifier = err.identifier;
    result.message = err.message;
    result.outputs = {};
end
end

% ---- Processes and servers -----------------------------------------------------

function loadParallelPackage()
if exist('parcellfun', 'file')
    return;
end
try
    pkg('load', 'parallel');
catch err
    error('Tarvex:noParallel', ...
          ['tarvex_chunked needs Octave''s parallel package (Debian: apt-get install octave-parallel; ' ...
           'or pkg install -forge parallel): %s'], err.message);
end
end

function servers = serverConnections(connections)
info = network_get_info(connections);
if isempty(info) || all([info.local_machine])
    error('Tarvex:badOption', 'tarvex_chunked: ''Cluster'' holds no server connection.');
end
servers = connections(~[info.local_machine]);
end

% The server sessions look tarvex_chunked and the module up in their own
% search path; one addpath puts the folders in front in the order given.
function addServerPath(servers, folders)
if isempty(folders)
    return;
end
quoted = strrep(folders, '''', '''''');
list = sprintf(', ''%s''', quoted{:});
reval(sprintf('addpath(%s);', list(3:end)), servers);
end

function pool = currentPool()
pool = [];
if exist('gcp', 'file')
    pool = gcp('nocreate');
end
end
