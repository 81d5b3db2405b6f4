#!/usr/bin/env node
// The deck renderer shipped with the package: reads a deck specification
// (JSON) and writes a .pptx with one slide per planned slide (title,
// subtitle, bullets, speaker notes). Uses Debian's node-jszip.
//
//   node render_deck.js SPEC.json [--thumbnails DIR]
//   node render_deck.js --check
'use strict';

const fs = require('fs');
const path = require('path');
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

function para(text, level) {
  return `<a:p><a:pPr lvl="${level}"/><a:r><a:rPr lang="en-US" dirty="0"/><a:t>${esc(text)}</a:t></a:r></a:p>`;
}

function shape(id, name, phType, x, y, cx, cy, paras) {
  const body = paras.length ? paras.join('') : '<a:p><a:endParaRPr lang="en-US"/></a:p>';
  return `<p:sp><p:nvSpPr><p:cNvPr id="${id}" name="${name}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>` +
    `<p:nvPr><p:ph type="${phType}"${phType === 'body' ? ' idx="1"' : ''}/></p:nvPr></p:nvSpPr>` +
    `<p:spPr><a:xfrm><a:off x="${x}" y="${y}"/><a:ext cx="${cx}" cy="${cy}"/></a:xfrm></p:spPr>` +
    `<p:txBody><a:bodyPr/><a:lstStyle/>${body}</p:txBody></p:sp>`;
}

function slideXml(slide) {
  const title = slide.title === undefined ? '' : slide.title;
  const lines = [];
  if (slide.subtitle) lines.push(para(slide.subtitle, 0));
  for (const b of textList(slide.bullets)) lines.push(para(b, slide.subtitle ? 1 : 0));
  return XML + `<p:sld ${NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>` +
    '<p:grpSpPr/>' +
    shape(2, 'Title', 'title', 457200, 274638, 8229600, 1143000, [para(title, 0)]) +
    shape(3, 'Content', 'body', 457200, 1600200, 8229600, 4525963, lines) +
    '</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>';
}

function notesXml(notes) {
  return XML + `<p:notes ${NS}><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>` +
    '<p:grpSpPr/>' + shape(2, 'Notes', 'body', 685800, 4400550, 5486400, 3600450, notes.map((n) => para(n, 0))) +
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
    '<p:sldSz cx="9144000" cy="6858000" type="screen4x3"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>');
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
  fs.mkdirSync(dir, { recursive: true });
  const conv = childProcess.spawnSync(soffice, ['--headless', '--convert-to', 'pdf', '--outdir', dir, pptx],
    { stdio: ['ignore', 'pipe', 'pipe'], timeout: 300000 });
  const pdf = path.join(dir, path.basename(pptx).replace(/\.pptx$/i, '') + '.pdf');
  if (conv.status !== 0 || !fs.existsSync(pdf)) {
    process.stderr.write('thumbnails failed: soffice could not convert the deck\n');
    return;
  }
  const ras = childProcess.spawnSync(pdftoppm, ['-png', '-r', '50', pdf, path.join(dir, 'slide')],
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
    process.stdout.write('ready\n');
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
