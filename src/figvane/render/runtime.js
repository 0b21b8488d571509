/*
 * figvane browser runtime: turns a figvane chart configuration into an ECharts
 * option and draws it. Loaded once per page; every chart's own script calls
 * window.__figvane.mount(element, configuration, options).
 *
 * Safety rules kept here:
 * - the configuration is data only: functions (tooltip, label formatters,
 *   custom renderers) are the constants defined in this file, chosen by key;
 * - the tooltip is the only HTML that ECharts builds, and ours escapes every
 *   text taken from the configuration;
 * - style entries are applied through the CSSOM, never as markup;
 * - a chart registered for clicks reports them as a DOM event holding plain
 *   values only (see "events" below); nothing of the page acts on it but a
 *   listener that the notebook's transport widget installs.
 */
(function (root) {
  "use strict";
  var VERSION = "2";
  if (root.__figvane && root.__figvane.version === VERSION) {
    return;
  }
  var FV = { version: VERSION };

  var ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;", "`": "&#96;", "=": "&#61;", "/": "&#47;" };
  function esc(value) {
    return String(value).replace(/[&<>"'`=\/]/g, function (c) { return ESCAPES[c]; });
  }
  FV.escapeHtml = esc;

  var SAFE_COLOR = /^(#[0-9a-fA-F]{3,8}|rgba?\([0-9.,\s%]+\)|hsla?\([0-9.,\s%deg]+\)|[a-zA-Z]{1,30})$/;
  var SAFE_SIZE = /^\d+(\.\d+)?(px|%|vw|vh|em|rem)?$/;
  var SAFE_CSS_NAME = /^-?[a-zA-Z][a-zA-Z-]{0,40}$/;

  function isNum(v) { return typeof v === "number" && isFinite(v); }

  // Number text for canvas labels (plain text, no escaping needed).
  function plainNum(v, precision) {
    if (v === null || v === undefined || v === "-") { return "-"; }
    if (typeof v !== "number") { return String(v); }
    if (!isFinite(v)) { return String(v); }
    if (precision !== null && precision !== undefined) { return v.toFixed(precision); }
    var a = Math.abs(v);
    if (a !== 0 && (a >= 1e7 || a < 1e-4)) { return v.toPrecision(4); }
    return String(Math.round(v * 1e4) / 1e4);
  }
  // Number or text for the HTML tooltip (escaped).
  function htmlVal(v, precision) { return esc(plainNum(v, precision)); }

  function marker(color) {
    var c = (typeof color === "string" && SAFE_COLOR.test(color)) ? color : "#999";
    return '<span style="display:inline-block;margin-right:5px;border-radius:50%;width:9px;height:9px;background-color:' + c + ';"></span>';
  }

  function asList(v) { return v === undefined || v === null ? [] : (Array.isArray(v) ? v : [v]); }

  // ---- tooltip ------------------------------------------------------------

  function axisLabel(meta, dim, axisIndex, value) {
    var axes = meta.axes[dim] || [];
    var data = axes[axisIndex || 0];
    if (data && typeof value === "number" && data[value] !== undefined) { return data[value]; }
    return value;
  }

  function valueText(p, meta) {
    var m = meta.series[p.seriesIndex] || {};
    var prec = (m.precision !== undefined && m.precision !== null) ? m.precision : meta.precision;
    var d = p.data;
    var raw = (d !== null && typeof d === "object" && !Array.isArray(d) && "value" in d) ? d.value : d;
    if (m.textLines && d !== null && typeof d === "object" && !Array.isArray(d)) {
      // Lines of text stored with the item (tree nodes), one per line.
      return asList(d[m.textLines]).map(esc).join("<br/>");
    }
    if (p.componentType === "markLine") { return htmlVal(p.value, prec); }
    if (m.heatmap && Array.isArray(raw)) { return htmlVal(raw[2], prec); }
    if (m.box && Array.isArray(raw)) {
      var names = ["max", "Q3", "median", "Q1", "min"];
      var rows = [];
      for (var i = 4; i >= 0; i--) { rows.push(names[4 - i] + ": <b>" + htmlVal(raw[i], prec) + "</b>"); }
      return "<br/>" + rows.join("<br/>");
    }
    if (m.histogram && Array.isArray(raw)) {
      return "[" + htmlVal(raw[0], prec) + ", " + htmlVal(raw[1], prec) + "): <b>" + htmlVal(raw[2], 0) + "</b>";
    }
    if (m.scatter && Array.isArray(raw)) {
      var parts = [];
      for (var j = 0; j < raw.length; j++) { parts.push(htmlVal(raw[j], prec)); }
      return "(" + parts.join(", ") + ")";
    }
    var v = raw;
    if (Array.isArray(raw)) { v = raw[m.valueDim !== undefined && m.valueDim !== null ? m.valueDim : raw.length - 1]; }
    var text = "<b>" + htmlVal(v, prec) + "</b>";
    if (m.textKey && d && typeof d === "object" && d[m.textKey] !== undefined && d[m.textKey] !== null) {
      text += " (" + esc(d[m.textKey]) + ")";
    }
    return text;
  }

  function headerText(p, meta) {
    var m = meta.series[p.seriesIndex] || {};
    var d = p.data;
    var raw = (d !== null && typeof d === "object" && !Array.isArray(d) && "value" in d) ? d.value : d;
    if (m.heatmap && Array.isArray(raw)) {
      return esc(axisLabel(meta, "x", m.xAxisIndex, raw[0])) + " / " + esc(axisLabel(meta, "y", m.yAxisIndex, raw[1]));
    }
    if (m.stem && Array.isArray(raw)) { return esc(axisLabel(meta, "y", m.yAxisIndex, raw[1])); }
    if (p.name !== undefined && p.name !== null && p.name !== "") { return esc(p.name); }
    return "";
  }

  function itemLine(p, meta, withHeader) {
    var m = meta.series[p.seriesIndex] || {};
    var head = withHeader ? headerText(p, meta) : "";
    var name = m.named ? esc(p.seriesName) : "";
    var line = marker(p.color) + (name ? name + ": " : "") + valueText(p, meta);
    return head ? head + "<br/>" + line : line;
  }

  function makeTooltipFormatter(meta) {
    return function (params) {
      if (Array.isArray(params)) {
        if (!params.length) { return ""; }
        var head = params[0].axisValueLabel !== undefined ? esc(params[0].axisValueLabel) : "";
        var lines = [];
        for (var i = 0; i < params.length; i++) { lines.push(itemLine(params[i], meta, false)); }
        return (head ? head + "<br/>" : "") + lines.join("<br/>");
      }
      return itemLine(params, meta, true);
    };
  }

  // ---- formatters and renderers chosen by key -----------------------------

  var FORMATTERS = {
    // Text stored with each data item (e.g. the feature value next to a bar).
    data_text: function () {
      return function (p) {
        var d = p.data;
        return (d && typeof d === "object" && d.labelText !== undefined && d.labelText !== null) ? String(d.labelText) : "";
      };
    },
    // Value of a heat-map cell.
    heatmap_value: function (node) {
      var prec = node.precision;
      return function (p) { var v = Array.isArray(p.data) ? p.data[2] : p.value; return v === null || v === undefined || v === "-" ? "" : plainNum(v, prec); };
    },
    // Interval labels such as "[0.25, 0.50)": the lower bound.
    interval_lower: function () {
      return function (value) { return String(value).split(",")[0].slice(1); };
    },
    // A number with a fixed count of decimals.
    fixed: function (node) {
      var prec = node.precision;
      return function (value) { return typeof value === "number" ? plainNum(value, prec) : String(value); };
    }
  };

  // Script-function formatters written as {"arguments", "body"} are not run; the
  // ones with a known meaning are mapped to the constants above.
  var KNOWN_FORMATTER_FUNCS = [
    { args: "value,index", body: "return value.split(',')[0].slice(1);", key: "interval_lower" }
  ];
  function squash(s) { return String(s).replace(/\s+/g, ""); }
  function knownFormatterFunc(given) {
    if (!given || typeof given !== "object") { return null; }
    for (var i = 0; i < KNOWN_FORMATTER_FUNCS.length; i++) {
      var k = KNOWN_FORMATTER_FUNCS[i];
      if (squash(given.arguments) === squash(k.args) && squash(given.body) === squash(k.body)) { return FORMATTERS[k.key]({}); }
    }
    return null;
  }

  var RENDER_ITEMS = {
    // One rectangle per histogram bin: data [left edge, right edge, count].
    histogram: function (series) {
      var showLabel = !!series.showLabel;
      return function (params, api) {
        var x0 = api.value(0), x1 = api.value(1), c = api.value(2);
        var p0 = api.coord([x0, c]), p1 = api.coord([x1, 0]);
        var cs = params.coordSys;
        var shape = root.echarts.graphic.clipRectByRect(
          { x: p0[0], y: p0[1], width: p1[0] - p0[0], height: p1[1] - p0[1] },
          { x: cs.x, y: cs.y, width: cs.width, height: cs.height });
        if (!shape) { return null; }
        var el = { type: "rect", shape: shape, style: { fill: api.visual("color"), stroke: "#fff", lineWidth: 1 } };
        if (showLabel) {
          el.textContent = { style: { text: String(c), fontSize: 11, fill: "#333" } };
          el.textConfig = { position: "top" };
        }
        return el;
      };
    }
  };

  // ---- names on category axes ----------------------------------------------

  // The names of every category axis are as tall as their line: the line height given,
  // or else the font size. Without one, ECharts takes a text's height from the width of a
  // CJK glyph, which a machine without CJK fonts (a server drawing images, a CI runner)
  // draws a third as wide, so that names stacked along an axis (a vertical one, rotated
  // names) would be thought a third of their height, neither thinned nor hidden
  // (``hideOverlap``) where they overlap. A line of the font size is what the glyph
  // measures where such a font is installed.
  var NAME_FONT_SIZE = 12;

  function positive(v) { return isNum(v) && v > 0; }

  function textHeight(style) {
    style = style && typeof style === "object" ? style : {};
    if (positive(style.lineHeight)) { return style.lineHeight; }
    return positive(style.fontSize) ? style.fontSize : NAME_FONT_SIZE;
  }

  function isCategoryAxis(axis, dim) {
    return !!axis && typeof axis === "object" && (axis.type === "category" || (dim === "x" && axis.type === undefined));
  }

  function chooseInterval(label) {
    return label.interval === undefined || label.interval === null || label.interval === "auto";
  }

  // The axis object that ECharts lays out for y axis `index` of `chart`, or null.
  function laidOutAxis(chart, index) {
    if (!chart || chart.isDisposed()) { return null; }
    var model = chart.getModel();
    var component = model && model.getComponent("yAxis", index);
    var axis = component && component.axis;
    return axis && axis.scale && typeof axis.dataToCoord === "function" ? axis : null;
  }

  // Every how many categories a name of `height` pixels is written on y axis `index`: as
  // often as the names stand at least a line apart, every one where there is room.
  function nameStep(chart, index, height) {
    var axis = laidOutAxis(chart, index);
    if (!axis) { return 1; }
    var extent = axis.scale.getExtent();
    if (!(extent[1] > extent[0])) { return 1; }
    var pitch = Math.abs(axis.dataToCoord(extent[0] + 1) - axis.dataToCoord(extent[0]));
    if (!(pitch > 0)) { return 1; }
    return Math.max(1, Math.ceil(height / pitch - 1e-9));
  }

  // Sets the names of the category axes of option `o`, drawn by `chart.current`.
  //
  // A vertical category axis whose configuration leaves the choice of names to the chart
  // writes them a step of categories apart, counted from the last one (the top of the
  // axis, the largest bar of an importance chart), which is always named: the smallest
  // step that stands the names a line apart, 1 where there is room for every name. The
  // step follows the axis's length in pixels as it is laid out (resizing, the outer
  // bounds, a zoom window). ECharts' own choice counts from the bottom and then hides the
  // names that overlap one below them, which can leave the top one unnamed. The texts
  // that bar series write beside their bars on that axis (a value per bar) stand at the
  // named bars only, so that names and texts are thinned together and neither overlaps
  // its kind; the step makes room for the taller of the two. An axis whose configuration
  // gives an interval (0: every name) is drawn as given, and so are the rotated names of
  // a y axis and the names of an x axis, which ECharts thins by their measured extent.
  //
  // Names that would overlap others are hidden (``hideOverlap``) unless the configuration
  // says otherwise, but for a category axis that asks for every name (interval 0): its
  // maker's setting draws every one of them.
  function nameCategoryAxes(o, chart) {
    ["x", "y"].forEach(function (dim) {
      asList(o[dim + "Axis"]).forEach(function (axis) {
        if (!axis || typeof axis !== "object") { return; }
        var category = isCategoryAxis(axis, dim);
        if (axis.axisLabel && typeof axis.axisLabel === "object" && axis.axisLabel.hideOverlap === undefined) {
          axis.axisLabel.hideOverlap = !(category && axis.axisLabel.interval === 0);
        }
        if (!category) { return; }
        if (!axis.axisLabel || typeof axis.axisLabel !== "object") { axis.axisLabel = {}; }
        var label = axis.axisLabel;
        if (label.lineHeight === undefined || label.lineHeight === null) {
          label.lineHeight = positive(label.fontSize) ? label.fontSize : NAME_FONT_SIZE;
        }
      });
    });
    var ruled = {};
    asList(o.yAxis).forEach(function (axis, index) {
      var label = isCategoryAxis(axis, "y") ? axis.axisLabel : null;
      if (!label || !chooseInterval(label) || (label.rotate && isNum(label.rotate))) { return; }
      var count = Array.isArray(axis.data) ? axis.data.length : 0;
      ruled[index] = { last: count - 1, height: textHeight(label), texts: [] };
    });
    asList(o.series).forEach(function (s) {
      var rule = s && s.type === "bar" ? ruled[isNum(s.yAxisIndex) ? s.yAxisIndex : 0] : null;
      if (rule && s.label && s.label.show && typeof s.label.formatter === "function") {
        rule.height = Math.max(rule.height, textHeight(s.label));
        rule.texts.push(s);
      }
    });
    Object.keys(ruled).forEach(function (key) {
      var index = +key, rule = ruled[key];
      var named = function (category) {
        return (rule.last - category) % nameStep(chart.current, index, rule.height) === 0;
      };
      asList(o.yAxis)[index].axisLabel.interval = function (category) { return named(category); };
      rule.texts.forEach(function (s) {
        var text = s.label.formatter;
        s.label.formatter = function (p) {
          var data = p && chart.current ? chart.current.getModel().getSeriesByIndex(p.seriesIndex) : null;
          data = data && data.getData();
          var category = data ? data.get(data.mapDimension("y"), p.dataIndex) : NaN;
          return isNum(category) && !named(category) ? "" : text(p);
        };
      });
    });
  }

  // ---- configuration -> option --------------------------------------------

  var OWN_KEYS = ["chart_id", "figsize", "style", "event", "link_id", "auto_size"];
  var ALLOWED_TOOLS = { saveAsImage: 1, restore: 1, dataZoom: 1 };
  var ENLARGE_ICON = "path://M3 3h7v2H5v5H3zm11 0h7v7h-2V5h-5zM3 14h2v5h5v2H3zm16 0h2v7h-7v-2h5z";

  function clone(v) { return JSON.parse(JSON.stringify(v)); }

  // Replace keyed formatters and drop script-function formatters anywhere in the tree.
  function resolveKeys(node, depth) {
    if (depth > 12 || node === null || typeof node !== "object") { return; }
    if (Array.isArray(node)) {
      for (var i = 0; i < node.length; i++) { resolveKeys(node[i], depth + 1); }
      return;
    }
    if (typeof node.fvFormatter === "string") {
      var make = FORMATTERS[node.fvFormatter];
      if (make) { node.formatter = make(node); }
      delete node.fvFormatter;
    }
    if (node.formatter_func !== undefined) {
      var f = knownFormatterFunc(node.formatter_func);
      if (f) { node.formatter = f; } else if (root.console) { root.console.warn("figvane: a script formatter was ignored"); }
      delete node.formatter_func;
    }
    for (var k in node) {
      if (Object.prototype.hasOwnProperty.call(node, k) && k !== "data") { resolveKeys(node[k], depth + 1); }
    }
  }

  function stripTooltipFormatters(node) {
    if (node && typeof node === "object" && node.tooltip && typeof node.tooltip === "object") {
      delete node.tooltip.formatter;
      delete node.tooltip.valueFormatter;
    }
  }

  FV.prepare = function (config, opts) {
    opts = opts || {};
    var o = clone(config);
    var prep = {
      size: o.figsize || {},
      style: o.style || {},
      popup: !(o.toolbox && o.toolbox.popup === false),
      autoSize: o.auto_size !== false,
      chartId: o.chart_id
    };
    for (var i = 0; i < OWN_KEYS.length; i++) { delete o[OWN_KEYS[i]]; }
    for (var key in o) {
      if (Object.prototype.hasOwnProperty.call(o, key) && o[key] === null) { delete o[key]; }
    }
    asList(o.title).forEach(function (t) { if (t) { delete t.link; delete t.sublink; } });

    var meta = { series: [], precision: null, axes: { x: [], y: [] } };
    asList(o.xAxis).forEach(function (a) { meta.axes.x.push(a && a.data ? a.data : null); });
    asList(o.yAxis).forEach(function (a) { meta.axes.y.push(a && a.data ? a.data : null); });

    var tip = o.tooltip || {};
    if (Array.isArray(tip)) { tip = tip[0] || {}; }
    meta.precision = (tip.precision === undefined) ? null : tip.precision;
    delete tip.precision;
    tip.formatter = makeTooltipFormatter(meta);
    tip.renderMode = "html";
    o.tooltip = tip;
    asList(o.grid).forEach(stripTooltipFormatters);

    asList(o.series).forEach(function (s, idx) {
      var st = (s && s.tooltip) || {};
      meta.series[idx] = {
        precision: st.precision, valueDim: st.valueDim, textKey: st.textKey, textLines: st.textLines, stem: !!st.stem,
        heatmap: !!st.heatmap, box: !!st.box, histogram: !!st.histogram, scatter: !!st.scatter,
        named: s && s.name !== undefined && s.name !== null && s.name !== "",
        xAxisIndex: s && s.xAxisIndex, yAxisIndex: s && s.yAxisIndex
      };
      if (s && s.tooltip) {
        ["precision", "valueDim", "textKey", "textLines", "stem", "heatmap", "box", "histogram", "scatter", "formatter", "valueFormatter"].forEach(function (k) { delete s.tooltip[k]; });
        if (!Object.keys(s.tooltip).length) { delete s.tooltip; }
      }
      if (s && typeof s.fvRenderItem === "string") {
        var make = RENDER_ITEMS[s.fvRenderItem];
        if (make) { s.renderItem = make(s); }
        delete s.fvRenderItem;
      }
      if (s && s.type === "custom" && typeof s.renderItem !== "function") { s.data = []; s.renderItem = function () { return null; }; }
      if (s && s.type === "heatmap" && Array.isArray(s.data)) {
        s.data.forEach(function (cell) { if (Array.isArray(cell) && (cell[2] === null || cell[2] === undefined)) { cell[2] = "-"; } });
      }
      if (s && Array.isArray(s.data)) {
        s.data.forEach(function (item) { if (item && typeof item === "object" && !Array.isArray(item)) { stripTooltipFormatters(item); } });
      }
    });
    resolveKeys(o, 0);
    // The chart that draws the option, known once it is made (see ``prep.attach``).
    var drawing = { current: null };
    nameCategoryAxes(o, drawing);

    var tb = o.toolbox;
    if (tb) {
      delete tb.popup;
      var feature = {};
      var given = tb.feature || {};
      for (var t in given) {
        if (Object.prototype.hasOwnProperty.call(given, t) && ALLOWED_TOOLS[t]) { feature[t] = given[t]; }
      }
      if (prep.popup && !opts.static && !opts.inPopup) {
        feature.myFvEnlarge = { show: true, title: "Enlarge", icon: ENLARGE_ICON, onclick: function () { FV.openPopup(config); } };
      }
      tb.feature = feature;
      if (opts.static) { tb.show = false; }
    }
    if (opts.static) { o.animation = false; }
    prep.option = o;
    prep.meta = meta;
    prep.attach = function (chart) { drawing.current = chart; };
    return prep;
  };

  // ---- events -----------------------------------------------------------------

  // A chart whose configuration carries a click registration ("event": {"type":
  // "click", "event_id", "link_id"}) dispatches EVENT_NAME on the document for
  // each click on one of its items. The detail holds the registration's ids, the
  // clicked item's name ("selected"), its series name and data index, and a
  // random click id that lets a receiver drop a click it was given twice.
  var EVENT_NAME = "figvane:event";
  FV.EVENT_NAME = EVENT_NAME;

  function randomId() {
    var bytes = new Uint8Array(8);
    if (root.crypto && root.crypto.getRandomValues) {
      root.crypto.getRandomValues(bytes);
    } else {
      for (var i = 0; i < bytes.length; i++) { bytes[i] = Math.floor(Math.random() * 256); }
    }
    return Array.prototype.map.call(bytes, function (b) { return (b < 16 ? "0" : "") + b.toString(16); }).join("");
  }

  FV.emit = function (detail) {
    var doc = root.document;
    if (!doc || typeof root.CustomEvent !== "function") { return; }
    doc.dispatchEvent(new root.CustomEvent(EVENT_NAME, { detail: detail }));
  };

  function clickDetail(reg, p, chartId) {
    p = p || {};
    return {
      event_id: reg.event_id,
      type: "click",
      link_id: typeof reg.link_id === "string" ? reg.link_id : null,
      chart_id: chartId === undefined || chartId === null ? null : String(chartId),
      selected: p.name === undefined || p.name === null ? "" : String(p.name),
      series_name: typeof p.seriesName === "string" ? p.seriesName : null,
      data_index: typeof p.dataIndex === "number" && isFinite(p.dataIndex) ? p.dataIndex : null,
      click_id: randomId()
    };
  }

  function bindEvents(chart, config, opts) {
    var reg = config && config.event;
    if (opts.static || !reg || typeof reg !== "object" || reg.type !== "click" || typeof reg.event_id !== "string") {
      return;
    }
    chart.on("click", function (p) { FV.emit(clickDetail(reg, p, config.chart_id)); });
  }

  // ---- drawing --------------------------------------------------------------

  function cssSize(v, fallback) {
    if (typeof v === "number" && isFinite(v) && v > 0) { return { css: v + "px", px: v }; }
    if (typeof v === "string" && SAFE_SIZE.test(v.trim())) {
      var t = v.trim();
      return /^\d+(\.\d+)?(px)?$/.test(t) ? { css: parseFloat(t) + "px", px: parseFloat(t) } : { css: t, px: null };
    }
    return { css: fallback + "px", px: fallback };
  }

  function applyStyle(el, style) {
    if (!style || typeof style !== "object") { return; }
    for (var k in style) {
      if (!Object.prototype.hasOwnProperty.call(style, k)) { continue; }
      var name = k.replace(/[A-Z]/g, function (c) { return "-" + c.toLowerCase(); });
      var value = style[k];
      if (SAFE_CSS_NAME.test(name) && (typeof value === "string" || typeof value === "number")) {
        el.style.setProperty(name, String(value));
      }
    }
  }

  function findPlaceholder(chartId) {
    if (chartId === undefined || chartId === null || !root.document) { return null; }
    var nodes = root.document.querySelectorAll("[data-fv-placeholder]");
    for (var i = nodes.length - 1; i >= 0; i--) {
      if (nodes[i].getAttribute("data-fv-placeholder") === String(chartId)) { return nodes[i]; }
    }
    return null;
  }

  FV.mount = function (el, config, opts) {
    opts = opts || {};
    var prep = FV.prepare(config, opts);
    var w = cssSize(prep.size.width, opts.defaultWidth || 600);
    var h = cssSize(prep.size.height, opts.defaultHeight || 450);
    var holder = opts.static ? null : findPlaceholder(prep.chartId);
    if (holder) {
      holder.innerHTML = "";
      holder.appendChild(el);
      el.style.width = "100%";
      el.style.height = "100%";
      w = { css: "100%", px: null };
      h = { css: "100%", px: null };
    } else {
      el.style.width = w.css;
      el.style.height = h.css;
    }
    applyStyle(el, prep.style);
    var old = el.__fvChart;
    if (old && !old.isDisposed()) { old.dispose(); }
    var init = { renderer: opts.renderer || "canvas" };
    if (w.px) { init.width = w.px; }
    if (h.px) { init.height = h.px; }
    var chart = root.echarts.init(el, null, init);
    el.__fvChart = chart;
    prep.attach(chart);
    var ready = false;
    chart.on("finished", function () {
      if (ready) { return; }
      ready = true;
      var mark = function () { el.setAttribute("data-fv-ready", "1"); };
      if (root.requestAnimationFrame) { root.requestAnimationFrame(function () { root.requestAnimationFrame(mark); }); } else { mark(); }
    });
    chart.setOption(prep.option);
    bindEvents(chart, config, opts);
    if (!opts.static && (prep.autoSize || !w.px || !h.px) && root.ResizeObserver) {
      var ro = new root.ResizeObserver(function () {
        if (chart.isDisposed()) { ro.disconnect(); return; }
        // An element removed from the page (a cleared notebook output) releases its chart.
        if (!el.isConnected) { ro.disconnect(); chart.dispose(); return; }
        chart.resize();
      });
      ro.observe(el);
    }
    return chart;
  };

  FV.openPopup = function (config) {
    var doc = root.document;
    var overlay = doc.createElement("div");
    overlay.style.cssText = "position:fixed;left:0;top:0;right:0;bottom:0;z-index:100000;background:rgba(0,0,0,0.45);display:flex;align-items:center;justify-content:center;";
    var box = doc.createElement("div");
    box.style.cssText = "position:relative;background:#fff;width:90vw;height:85vh;border-radius:6px;box-shadow:0 4px 24px rgba(0,0,0,0.3);";
    var close = doc.createElement("button");
    close.type = "button";
    close.textContent = "\u00d7";
    close.setAttribute("aria-label", "Close");
    close.style.cssText = "position:absolute;right:8px;top:4px;border:none;background:none;font-size:22px;cursor:pointer;z-index:2;";
    var area = doc.createElement("div");
    area.style.cssText = "position:absolute;left:8px;right:8px;top:30px;bottom:8px;";
    box.appendChild(close);
    box.appendChild(area);
    overlay.appendChild(box);
    doc.body.appendChild(overlay);
    var prep = FV.prepare(config, { inPopup: true });
    var chart = root.echarts.init(area);
    prep.attach(chart);
    chart.setOption(prep.option);
    function shut() {
      if (!chart.isDisposed()) { chart.dispose(); }
      if (overlay.parentNode) { overlay.parentNode.removeChild(overlay); }
      doc.removeEventListener("keydown", onKey);
    }
    function onKey(e) { if (e.key === "Escape") { shut(); } }
    close.addEventListener("click", shut);
    overlay.addEventListener("click", function (e) { if (e.target === overlay) { shut(); } });
    doc.addEventListener("keydown", onKey);
  };

  root.__figvane = FV;
})(typeof window !== "undefined" ? window : this);
