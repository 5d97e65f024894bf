-- Neovim's own LSP client against telvo-lsp: a MASM and a NASM project opened, and the
-- answers checked as an editor sees them. Run by check_nvim.sh.
local bin = os.getenv('TELVO_LSP')
local base = os.getenv('TELVO_ROOT')
local failures = 0

local function check(name, got, want)
  local g, w = vim.inspect(got), vim.inspect(want)
  if g == w then
    io.stdout:write('ok   ' .. name .. '\n')
  else
    failures = failures + 1
    io.stdout:write('FAIL ' .. name .. '\n  got:  ' .. g .. '\n  want: ' .. w .. '\n')
  end
end

local function open(dir, file, id)
  vim.cmd('edit ' .. vim.fn.fnameescape(dir .. '/' .. file))
  local buf = vim.api.nvim_get_current_buf()
  if not id then
    id = vim.lsp.start_client({ name = 'telvo', cmd = { bin }, root_dir = dir,
                                flags = { debounce_text_changes = 0 } })
  end
  vim.lsp.buf_attach_client(buf, id)
  vim.wait(10000, function()
    local c = vim.lsp.get_client_by_id(id)
    return c ~= nil and c.initialized
  end, 10)
  return id, buf
end

local function request(buf, method, params)
  local r = vim.lsp.buf_request_sync(buf, method, params, 10000)
  for _, v in pairs(r or {}) do
    if v.err then return { err = v.err.message } end
    return v.result
  end
  return 'no answer'
end

-- Row from 1, column from 0, as Neovim's cursor has them.
local function at(row, col)
  vim.api.nvim_win_set_cursor(0, { row, col })
  return vim.lsp.util.make_position_params()
end

local function where(loc)
  return vim.fn.fnamemodify(vim.uri_to_fname(loc.uri), ':t') .. ':' .. loc.range.start.line .. ':' ..
      loc.range.start.character
end

local function places(result)
  local out = {}
  for _, l in ipairs(result or {}) do out[#out + 1] = where(l) end
  table.sort(out)
  return out
end

local function outline(symbols, depth, out)
  out = out or {}
  for _, s in ipairs(symbols or {}) do
    out[#out + 1] = string.rep('  ', depth or 0) .. s.name
    outline(s.children, (depth or 0) + 1, out)
  end
  return out
end

-- MASM: two modules and an include file in another folder.
local masm = base .. '/masm'
local id, main = open(masm, 'src/main.asm')
check('masm: definition in another module', places(request(main, 'textDocument/definition', at(9, 17))),
      { 'print.asm:5:0' })
check('masm: definition of an INCLUDE line', places(request(main, 'textDocument/definition', at(2, 18))),
      { 'defs.inc:0:0' })
local p = at(10, 21)
p.context = { includeDeclaration = true }
check('masm: references across modules and the include',
      places(request(main, 'textDocument/references', p)),
      { 'defs.inc:1:0', 'main.asm:14:20', 'main.asm:9:20', 'print.asm:6:20' })
local h = request(main, 'textDocument/hover', at(9, 17))
check('masm: hover', vim.split(h.contents.value, '\n\n')[1] .. ' / ' .. vim.split(h.contents.value, '\n\n')[2],
      '**PRINT**: PROC, public, module PRINT / src/print.asm:6, segment CODE')
check('masm: hover gives the linker address', h.contents.value:find('linker address 00001234', 1, true) ~= nil,
      true)
check('masm: document symbols', outline(request(main, 'textDocument/documentSymbol',
                                                 { textDocument = vim.lsp.util.make_text_document_params() })),
      { 'CODE', '  START', '  INIT', '  BUILT_P' })

-- Rename INIT, applied by the client to the buffer; then an edit above it, and a query
-- that must see both.
p = at(8, 17)
p.newName = 'SETUP'
local edit = request(main, 'textDocument/rename', p)
vim.lsp.util.apply_workspace_edit(edit, 'utf-16')
check('masm: rename applied', { vim.api.nvim_buf_get_lines(main, 7, 8, false)[1],
                                vim.api.nvim_buf_get_lines(main, 13, 14, false)[1] },
      { '        CALL    SETUP', 'SETUP    PROC    NEAR' })
vim.api.nvim_buf_set_lines(main, 0, 0, false, { '; a line added above' })
check('masm: definition after edits', places(request(main, 'textDocument/definition', at(9, 17))),
      { 'main.asm:14:0' })
local _, print_buf = open(masm, 'src/print.asm', id)
p = at(6, 2)
p.context = { includeDeclaration = false }
check('masm: references from the other module see the edits',
      places(request(print_buf, 'textDocument/references', p)),
      { 'main.asm:5:16', 'main.asm:9:16', 'print.asm:4:16' })
vim.lsp.stop_client(id, true)

-- NASM: an %include, a global called from another module, and a .local label.
local nasm = base .. '/nasm'
local nid, boot = open(nasm, 'boot.asm')
check('nasm: definition in another module', places(request(boot, 'textDocument/definition', at(6, 14))),
      { 'util.asm:3:0' })
check('nasm: definition of an %include line', places(request(boot, 'textDocument/definition', at(2, 12))),
      { 'lib.inc:0:0' })
check('nasm: definition of a .local label', places(request(boot, 'textDocument/definition', at(10, 14))),
      { 'boot.asm:7:0' })
p = at(6, 14)
p.context = { includeDeclaration = true }
check('nasm: references across modules', places(request(boot, 'textDocument/references', p)),
      { 'boot.asm:5:13', 'util.asm:2:7', 'util.asm:3:0' })
h = request(boot, 'textDocument/hover', at(7, 18))
check('nasm: hover', vim.split(h.contents.value, '\n\n')[1], '**LIMIT**: equate, local to its module, module BOOT')
check('nasm: document symbols', outline(request(boot, 'textDocument/documentSymbol',
                                                 { textDocument = vim.lsp.util.make_text_document_params() })),
      { '.text', '  start', '    start.again' })
vim.lsp.stop_client(nid, true)

io.stdout:write(failures == 0 and 'all passed\n' or (failures .. ' failed\n'))
io.stdout:flush()
vim.cmd(failures == 0 and 'qall!' or 'cquit! 1')
