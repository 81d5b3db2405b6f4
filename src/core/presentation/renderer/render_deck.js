#!/usr/bin/env node
// The deck renderer shipped with the package: reads a deck specification
// (JSON) and writes a .pptx with one slide per planned slide (title,
// subtitle, bullets, speaker notes). Text is sized to fit its box, with the
// office suite's shrink-on-overflow as a second line; bullets carry marks.
// Uses Debian's node-jszip. `--check` prints nothing when it is ready.
//
//   node render_deck.js SPEC.json [--thumbnails DIR]
//   node render_deck.js --check
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const url = require('url');
const childProcess = require('child_process');

function loadZip() {
  const extra = ['/usr/share/nodejs', '/usr/lib/nodejs'];
  process.env.NODE_PATH = extra.concat(process.env.NODE_PATH ? [process.env.NODE_PATH] : []).join(path.delimiter);
  require('module').Module._initPaths();
  return require('jszip');
}

function onPath(prog) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const candidate = path.join(dir || '.', prog);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch (e) { /* not here */ }
  }
  return null;
}

function esc(value) {
  return String(value === null || value === undefined ? '' : value)
    .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, '')
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function textList(value) {
  if (value === null || value === undefined) return [];
  if (Array.isArray(value)) return value.map((v) => (typeof v === 'string' ? v : JSON.stringify(v)));
  return [String(value)];
}

const NS = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ' +
  'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' +
  'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"';
const REL = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships';
const PKG_REL = 'http://schemas.openxmlformats.org/package/2006/relationships';
const XML = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';

// Slide geometry in EMU (12700 per point): a 4:3 slide, its title box and
// its body box, each with fixed insets so the text fit below is computed on
// the box the office suite lays out.
const EMU_PER_PT = 12700;
const SLIDE = { cx: 9144000, cy: 6858000 };
const TITLE_BOX = { x: 457200, y: 274638, cx: 8229600, cy: 1143000 };
const BODY_BOX = { x: 457200, y: 1600200, cx: 8229600, cy: 4525963 };
const INSET = { l: 91440, r: 91440, t: 45720, b: 45720 };
const BULLET_INDENT = 285750;  // 0.3125 in: room for the mark
const LINE = 1.25;             // line height per point of text size, above what common fonts need
const SPACE_BEFORE = 0.35;     // paragraph spacing, per point of text size
const SUBTITLE_SCALE = 1.1;

// A character's advance in em, on the wide side of the fonts an office
// suite may put in Calibri's place (DejaVu Sans is the widest common one),
// so that an estimate that fits leaves the text inside its box.
function charWidth(ch) {
  const c = ch.codePointAt(0);
  if (ch === ' ') return 0.33;
  if ('il.,;:\'!|ijtfr()[]'.includes(ch)) return 0.42;
  if ('mwMW@%'.includes(ch)) return 1.0;
  if (c >= 0x41 && c <= 0x5a) return 0.72;
  if (c >= 0x30 && c <= 0x39) return 0.66;
  if (c >= 0x61 && c <= 0x7a) return 0.63;
  if (c < 0x80) return 0.66;
  if (c >= 0x1100) return 1.05;  // CJK, Hangul, emoji and the like: full width
  return 0.7;
}

// Lines a paragraph takes at `size` points in a line `width` points wide:
// words wrap at blanks, a word longer than a line breaks where it must.
function lineCount(text, size, width) {
  const words = String(text).split(/\s+/).filter((w) => w.length);
  if (!words.length) return 1;
  const space = charWidth(' ') * size;
  let lines = 1;
  let used = 0;
  for (const word of words) {
    let w = 0;
    for (const ch of word) w += charWidth(ch) * size;
    const need = used ? used + space + w : w;
    if (need <= width) {
      used = need;
      continue;
    }
    if (used) {
      lines += 1;
      used = 0;
    }
    // The word alone: it may need several lines itself.
    const more = w > width ? Math.ceil(w / width) - 1 : 0;
    lines += more;
    used = w - more * width;
  }
  return lines;
}

function boxInner(box) {
  return { width: (box.cx - INSET.l - INSET.r) / EMU_PER_PT, height: (box.cy - INSET.t - INSET.b) / EMU_PER_PT };
}

// The largest size in [min, max] points at which the paragraphs fit the
// box, and the share (in 1/1000 %) an office suite must still shrink the
// text by when even `min` does not fit (100000: none).
function fitText(paras, box, max, min) {
  const inner = boxInner(box);
  const heightAt = (size) => paras.reduce((sum, p, i) => {
    const s = size * (p.scale || 1);
    const lines = lineCount(p.text, s, inner.width - (p.indent || 0) / EMU_PER_PT);
    return sum + lines * s * LINE + (i ? s * SPACE_BEFORE : 0);
  }, 0);
  for (let size = max; size >= min; size -= 1) {
    if (heightAt(size) <= inner.height) return { size, fontScale: 100000 };
  }
  const need = heightAt(min);
  return { size: min, fontScale: Math.max(25000, Math.floor((inner.height / need) * 100000 / 2500) * 2500) };
}

// One run of text: its size in points, optional attributes (i="1") and
// character properties (a fill).
function run(text, size, attrs, props) {
  const rPr = `<a:rPr lang="en-US" sz="${Math.round(size * 100)}"${attrs || ''} dirty="0"`;
  return `<a:r>${props ? `${rPr}>${props}</a:rPr>` : `${rPr}/>`}<a:t>${esc(text)}</a:t></a:r>`;
}

function spacing(size) {
  return `<a:spcBef><a:spcPts val="${Math.round(size * SPACE_BEFORE * 100)}"/></a:spcBef>`;
}

function bulletPara(text, size) {
  return `<a:p><a:pPr marL="${BULLET_INDENT}" indent="-${BULLET_INDENT}">${spacing(size)}` +
    '<a:buClr><a:schemeClr val="accent1"/></a:buClr><a:buFont typeface="Arial"/><a:buChar char="&#8226;"/></a:pPr>' +
    run(text, size) + '</a:p>';
}

// The subtitle heads the body: no mark, italic, a little larger, in the accent colour.
function subtitlePara(text, size) {
  return '<a:p><a:pPr marL="0" indent="0"><a:buNone/></a:pPr>' +
    run(text, size, ' i="1"', '<a:solidFill><a:schemeClr val="accent1"/></a:solidFill>') + '</a:p>';
}

function titlePara(text, size) {
  return '<a:p><a:pPr><a:buNone/></a:pPr>' + run(text, size, ' b="1"') + '</a:p>';
}

function para(text, level) {
  return `<a:p><a:pPr lvl="${level}"/><a:r><a:rPr lang="en-US" dirty="0"/><a:t>${esc(text)}</a:t></a:r></a:p>`;
}

function bodyPr(fontScale, anchor) {
  const fit = fontScale < 100000 ? `<a:normAutofit fontScale="${fontScale}"/>` : '<a:normAutofit/>';
  return `<a:bodyPr wrap="square" lIns="${INSET.l}" tIns="${INSET.t}" rIns="${INSET.r}" bIns="${INSET.b}"` +
    `${anchor ? ` anchor="${anchor}"` : ''}>${fit}</a:bodyPr>`;
}

function shape(id, name, phType, box, paras, props) {
  const body = paras.length ? paras.join('') : '<a:p><a:endParaRPr lang="en-US"/></a:p>';
  return `<p:sp><p:nvSpPr><p:cNvPr id="${id}" name="${name}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>` +
    `<p:nvPr><p:ph type="${phType}"${phType === 'body' ? ' idx="1"' : ''}/></p:nvPr></p:nvSpPr>` +
    `<p:spPr><a:xfrm><a:off x="${box.x}" y="${box.y}"/><a:ext cx="${box.cx}" cy="${box.cy}"/></a:xfrm></p:spPr>` +
    `<p:txBody>${props || '<a:bodyPr/>'}<a:lstStyle/>${body}</p:txBody></p:sp>`;
}

function slideXml(slide) {
  const title = slide.title === undefined || slide.title === null ? '' : String(slide.title);
  const subtitle = slide.subtitle ? String(slide.subtitle) : '';
  const bullets = textList(slide.bullets);
  const t = fitText([{ text: title }], TITLE_BOX, 36, 18);
  const paras = [];
  if (subtitle) paras.push({ text: subtitle, scale: SUBTITLE_SCALE });
  for (const b of bullets) paras.push({ text: b, indent: BULLET_INDENT });
  const f = fitText(paras, BODY_BOX, 28, 10);
  const lines = [];
  if (subtitle) lines.push(subtitlePara(subtitle, Math.min(32, f.size * SUBTITLE_SCALE)));
  for (const b of bullets) lines.push(bulletPara(b, f.size));
  return XML + `<p:sld ${NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>` +
    '<p:grpSpPr/>' +
    shape(2, 'Title', 'title', TITLE_BOX, [titlePara(title, t.size)], bodyPr(t.fontScale, 'b')) +
    shape(3, 'Content', 'body', BODY_BOX, lines, bodyPr(f.fontScale, 't')) +
    '</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>';
}

function notesXml(notes) {
  return XML + `<p:notes ${NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>` +
    '<p:grpSpPr/>' + shape(2, 'Notes', 'body', { x: 685800, y: 4400550, cx: 5486400, cy: 3600450 }, notes.map((n) => para(n, 0))) +
    '</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:notes>';
}

const THEME = XML + '<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Deck"><a:themeElements>' +
  '<a:clrScheme name="Deck"><a:dk1><a:srgbClr val="000000"/></a:dk1><a:lt1><a:srgbClr val="FFFFFF"/></a:lt1>' +
  '<a:dk2><a:srgbClr val="1F2937"/></a:dk2><a:lt2><a:srgbClr val="F3F4F6"/></a:lt2><a:accent1><a:srgbClr val="2563EB"/></a:accent1>' +
  '<a:accent2><a:srgbClr val="059669"/></a:accent2><a:accent3><a:srgbClr val="D97706"/></a:accent3><a:accent4><a:srgbClr val="DC2626"/></a:accent4>' +
  '<a:accent5><a:srgbClr val="7C3AED"/></a:accent5><a:accent6><a:srgbClr val="0891B2"/></a:accent6><a:hlink><a:srgbClr val="2563EB"/></a:hlink>' +
  '<a:folHlink><a:srgbClr val="7C3AED"/></a:folHlink></a:clrScheme><a:fontScheme name="Deck"><a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>' +
  '<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme><a:fmtScheme name="Deck">' +
  '<a:fillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:fillStyleLst>' +
  '<a:lnStyleLst><a:ln w="9525"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="25400"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln><a:ln w="38100"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln></a:lnStyleLst>' +
  '<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>' +
  '<a:bgFillStyleLst><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:bgFillStyleLst>' +
  '</a:fmtScheme></a:themeElements></a:theme>';

const MASTER = XML + `<p:sldMaster ${NS}><p:cSld><p:bg><p:bgRef idx="1001"><a:schemeClr val="bg1"/></p:bgRef></p:bg><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>` +
  '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>' +
  '<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst></p:sldMaster>';

const LAYOUT = XML + `<p:sldLayout ${NS} type="obj"><p:cSld name="Title and Content"><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>` +
  '<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>';

function rels(items) {
  return XML + `<Relationships xmlns="${PKG_REL}">` +
    items.map(([id, type, target]) => `<Relationship Id="${id}" Type="${REL}/${type}" Target="${target}"/>`).join('') +
    '</Relationships>';
}

async function render(specPath, thumbDir) {
  const spec = JSON.parse(fs.readFileSync(specPath, 'utf8'));
  const meta = spec.meta || {};
  const slides = Array.isArray(spec.slides) ? spec.slides : [];
  if (typeof meta.output_path !== 'string' || !meta.output_path) throw new Error('spec has no meta.output_path');
  const JSZip = loadZip();
  const zip = new JSZip();
  const ct = ['<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>',
    '<Default Extension="xml" ContentType="application/xml"/>',
    '<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/>',
    '<Override PartName="/ppt/slideMasters/slideMaster1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml"/>',
    '<Override PartName="/ppt/slideLayouts/slideLayout1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml"/>',
    '<Override PartName="/ppt/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>',
    '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'];
  const presRels = [['rId1', 'slideMaster', 'slideMasters/slideMaster1.xml'], ['rId2', 'theme', 'theme/theme1.xml']];
  const sldIds = [];
  slides.forEach((slide, i) => {
    const n = i + 1;
    zip.file(`ppt/slides/slide${n}.xml`, slideXml(slide || {}));
    const slideRels = [['rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml']];
    const notes = textList((slide || {}).notes);
    if (notes.length) {
      zip.file(`ppt/notesSlides/notesSlide${n}.xml`, notesXml(notes));
      zip.file(`ppt/notesSlides/_rels/notesSlide${n}.xml.rels`, rels([['rId1', 'slide', `../slides/slide${n}.xml`]]));
      slideRels.push(['rId2', 'notesSlide', `../notesSlides/notesSlide${n}.xml`]);
      ct.push(`<Override PartName="/ppt/notesSlides/notesSlide${n}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.notesSlide+xml"/>`);
    }
    zip.file(`ppt/slides/_rels/slide${n}.xml.rels`, rels(slideRels));
    ct.push(`<Override PartName="/ppt/slides/slide${n}.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/>`);
    presRels.push([`rId${n + 2}`, 'slide', `slides/slide${n}.xml`]);
    sldIds.push(`<p:sldId id="${255 + n}" r:id="rId${n + 2}"/>`);
  });
  zip.file('[Content_Types].xml', XML + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' + ct.join('') + '</Types>');
  zip.file('_rels/.rels', XML + `<Relationships xmlns="${PKG_REL}">` +
    `<Relationship Id="rId1" Type="${REL}/officeDocument" Target="ppt/presentation.xml"/>` +
    '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>' +
    '</Relationships>');
  zip.file('docProps/core.xml', XML + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" ' +
    'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>' + esc(meta.title) + '</dc:title><dc:creator>' + esc(meta.author) +
    '</dc:creator></cp:coreProperties>');
  zip.file('ppt/presentation.xml', XML + `<p:presentation ${NS}><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>` +
    (sldIds.length ? `<p:sldIdLst>${sldIds.join('')}</p:sldIdLst>` : '') +
    `<p:sldSz cx="${SLIDE.cx}" cy="${SLIDE.cy}" type="screen4x3"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>`);
  zip.file('ppt/_rels/presentation.xml.rels', rels(presRels));
  zip.file('ppt/slideMasters/slideMaster1.xml', MASTER);
  zip.file('ppt/slideMasters/_rels/slideMaster1.xml.rels', rels([['rId1', 'slideLayout', '../slideLayouts/slideLayout1.xml'], ['rId2', 'theme', '../theme/theme1.xml']]));
  zip.file('ppt/slideLayouts/slideLayout1.xml', LAYOUT);
  zip.file('ppt/slideLayouts/_rels/slideLayout1.xml.rels', rels([['rId1', 'slideMaster', '../slideMasters/slideMaster1.xml']]));
  zip.file('ppt/theme/theme1.xml', THEME);
  const data = await zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' });
  const out = meta.output_path;
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const tmp = `${out}.${process.pid}.tmp`;
  // The name is predictable: never write through something left or planted there.
  fs.rmSync(tmp, { force: true });
  fs.writeFileSync(tmp, data, { flag: 'wx', mode: 0o644 });
  fs.renameSync(tmp, out);
  process.stdout.write(`wrote ${out} slides=${slides.length}\n`);
  if (thumbDir !== undefined) thumbnails(out, thumbDir);
}

function thumbnails(pptx, dir) {
  const soffice = onPath('soffice');
  const pdftoppm = onPath('pdftoppm');
  if (!soffice || !pdftoppm) {
    process.stderr.write('thumbnails unavailable: soffice and pdftoppm are needed\n');
    return;
  }
  // Absolute paths: none of them can be read as an option.
  const deck = path.resolve(pptx);
  const out = path.resolve(dir);
  fs.mkdirSync(out, { recursive: true });
  // A profile of its own: an office suite already running for someone else
  // (or another render) would otherwise take the job, or refuse it.
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-soffice-'));
  let conv;
  try {
    conv = childProcess.spawnSync(soffice, [`-env:UserInstallation=${url.pathToFileURL(profile).href}`, '--headless',
      '--convert-to', 'pdf', '--outdir', out, deck], { stdio: ['ignore', 'pipe', 'pipe'], timeout: 300000 });
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
  }
  const pdf = path.join(out, path.basename(deck).replace(/\.pptx$/i, '') + '.pdf');
  if (conv.status !== 0 || !fs.existsSync(pdf)) {
    process.stderr.write('thumbnails failed: soffice could not convert the deck\n');
    return;
  }
  const ras = childProcess.spawnSync(pdftoppm, ['-png', '-r', '50', pdf, path.join(out, 'slide')],
    { stdio: ['ignore', 'pipe', 'pipe'], timeout: 300000 });
  if (ras.status !== 0) process.stderr.write('thumbnails failed: pdftoppm could not rasterise the deck\n');
}

async function main(argv) {
  if (argv[0] === '--check') {
    try {
      loadZip();
    } catch (e) {
      process.stdout.write('renderer dependency missing: jszip (Debian package node-jszip)\n');
      return 1;
    }
    // Ready: nothing to say (whatever it prints is shown to the host as a message).
    return 0;
  }
  if (argv.length !== 1 && !(argv.length === 3 && argv[1] === '--thumbnails')) {
    process.stderr.write('usage: render_deck.js SPEC.json [--thumbnails DIR] | --check\n');
    return 2;
  }
  await render(argv[0], argv.length === 3 ? argv[2] : undefined);
  return 0;
}

main(process.argv.slice(2)).then((code) => { process.exitCode = code; }, (err) => {
  process.stderr.write(`render failed: ${err && err.message ? err.message : err}\n`);
  process.exitCode = 1;
});
