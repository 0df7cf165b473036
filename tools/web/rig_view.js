// Drawing code shared by the live view and the session report: plain canvas,
// no libraries. Angles arrive in radians; corner heave from -60 to 60.
"use strict";

const RigView = (() => {
  const deg = 180 / Math.PI;
  const colors = ["#d9480f", "#1c7ed6", "#2b8a3e", "#ae3ec9", "#495057"];

  // A canvas sized to its box on screen, with drawing in CSS pixels.
  function context(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth, height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = "12px sans-serif";
    return { g, width, height };
  }

  // Artificial horizon (pitch, roll) with the heading (yaw) written below.
  function horizon(canvas, pitch, roll, yaw) {
    const { g, width, height } = context(canvas);
    const r = Math.min(width, height - 24) / 2 - 4, cx = width / 2, cy = r + 4;
    g.save();
    g.beginPath();
    g.arc(cx, cy, r, 0, 2 * Math.PI);
    g.clip();
    g.translate(cx, cy);
    g.rotate(-roll);  // positive roll: banked right, so the horizon tilts left
    const shift = (pitch * deg) / 90 * r;
    g.fillStyle = "#74c0fc";
    g.fillRect(-2 * r, -2 * r + shift, 4 * r, 2 * r);
    g.fillStyle = "#a9714b";
    g.fillRect(-2 * r, shift, 4 * r, 2 * r);
    g.strokeStyle = "#fff";
    for (let p = -60; p <= 60; p += 20) {
      const y = shift - (p / 90) * r;
      g.beginPath();
      g.moveTo(p === 0 ? -r : -r / 4, y);
      g.lineTo(p === 0 ? r : r / 4, y);
      g.stroke();
    }
    g.restore();
    g.strokeStyle = "#222";
    g.lineWidth = 3;
    g.beginPath();
    g.moveTo(cx - r / 2, cy);
    g.lineTo(cx - r / 8, cy);
    g.moveTo(cx + r / 8, cy);
    g.lineTo(cx + r / 2, cy);
    g.stroke();
    g.lineWidth = 1;
    g.fillStyle = "#222";
    g.textAlign = "center";
    const heading = Math.round(yaw * deg * 10) / 10;
    g.fillText(`heading ${(((heading % 360) + 360) % 360).toFixed(1)}°`, cx, height - 6);
  }

  function heaveColor(h) {
    const a = Math.min(1, Math.abs(h) / 60);
    return h >= 0 ? `rgba(224,49,49,${0.25 + 0.75 * a})` : `rgba(25,113,194,${0.25 + 0.75 * a})`;
  }

  // Where each corner sits on the rig: 0 rear-left, 1 rear-right,
  // 2 front-left, 3 front-right (docs/rig-setup.md derives it from the feel
  // of the cues), as [lateral, longitudinal], left and rear negative.
  const cornerPlaces = [[-1, -1], [1, -1], [-1, 1], [1, 1]];
  const cornerNames = ["rear-left", "rear-right", "front-left", "front-right"];

  // How the platform stands for the four set-points: the mean height of
  // each edge, and how far the nose and the left side are raised.
  function platformPose(heave) {
    const mean = (pick) => {
      const chosen = heave.filter((_, i) => pick(cornerPlaces[i]));
      return chosen.reduce((a, b) => a + b, 0) / chosen.length;
    };
    const front = mean(([, l]) => l > 0), rear = mean(([, l]) => l < 0);
    const left = mean(([s]) => s < 0), right = mean(([s]) => s > 0);
    return { front, rear, left, right, noseUp: front - rear, leftUp: left - right };
  }

  // The platform from above, front at the top and left on the left, and
  // from its left side, front to the right.
  function platform(topCanvas, sideCanvas, heave) {
    const top = context(topCanvas);
    const g = top.g;
    const w = top.width, h = top.height;
    const x0 = w * 0.25, x1 = w * 0.75, y0 = h * 0.22, y1 = h * 0.78;
    g.strokeStyle = "#868e96";
    g.strokeRect(x0, y0, x1 - x0, y1 - y0);
    g.fillStyle = "#495057";
    g.textAlign = "center";
    g.fillText("front", w / 2, 14);
    g.fillText("rear", w / 2, h - 6);
    g.fillText("left", w * 0.1, h / 2);
    g.fillText("right", w * 0.9, h / 2);
    heave.forEach((value, i) => {
      const [side, length] = cornerPlaces[i];
      const x = side < 0 ? x0 : x1, y = length > 0 ? y0 : y1;
      const radius = 10 + Math.min(1, Math.abs(value) / 60) * 16;
      g.fillStyle = heaveColor(value);
      g.beginPath();
      g.arc(x, y, radius, 0, 2 * Math.PI);
      g.fill();
      g.fillStyle = "#212529";
      g.fillText(`${i} ${cornerNames[i]}`, x, length > 0 ? y - radius - 4 : y + radius + 12);
      g.fillText(value.toFixed(1), x, y + 4);
    });

    const side = context(sideCanvas);
    const s = side.g;
    const { front, rear } = platformPose(heave);
    const mid = side.height / 2, scale = side.height / 2 / 70;
    s.strokeStyle = "#ced4da";
    s.beginPath();
    s.moveTo(10, mid);
    s.lineTo(side.width - 10, mid);
    s.stroke();
    s.strokeStyle = "#212529";
    s.lineWidth = 4;
    s.beginPath();
    s.moveTo(30, mid - rear * scale);
    s.lineTo(side.width - 30, mid - front * scale);
    s.stroke();
    s.lineWidth = 1;
    s.fillStyle = "#495057";
    s.textAlign = "left";
    s.fillText(`rear ${rear.toFixed(1)}`, 6, 14);
    s.textAlign = "right";
    s.fillText(`front ${front.toFixed(1)}`, side.width - 6, 14);
  }

  // Time series: series = [{name, values (null for a gap), axis: "left" or
  // "right"}], with shaded stretches and marked moments.
  function chart(canvas, times, series, options = {}) {
    const { g, width, height } = context(canvas);
    const left = 46, right = series.some((s) => s.axis === "right") ? 46 : 10, top = 18, bottom = 20;
    const plotW = width - left - right, plotH = height - top - bottom;
    const t0 = options.t0 ?? times[0] ?? 0, t1 = options.t1 ?? times[times.length - 1] ?? 1;
    const span = t1 - t0 || 1;
    const x = (t) => left + ((t - t0) / span) * plotW;
    const range = (axis) => {
      if (options[axis]) return options[axis];
      let lo = Infinity, hi = -Infinity;
      for (const s of series) {
        if ((s.axis || "left") !== axis) continue;
        for (const v of s.values) if (v !== null && Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
      }
      if (!Number.isFinite(lo)) return [-1, 1];
      if (lo === hi) return [lo - 1, hi + 1];
      return [lo, hi];
    };
    const ranges = { left: range("left"), right: range("right") };
    const y = (v, axis) => { const [lo, hi] = ranges[axis]; return top + plotH - ((v - lo) / (hi - lo)) * plotH; };

    g.fillStyle = "rgba(134,142,150,0.18)";
    for (const [a, b] of options.shade || []) g.fillRect(x(a), top, Math.max(1, x(b) - x(a)), plotH);
    g.fillStyle = "rgba(250,82,82,0.12)";
    for (const [a, b] of options.gaps || []) g.fillRect(x(a), top, Math.max(1, x(b) - x(a)), plotH);
    g.strokeStyle = "rgba(224,49,49,0.8)";
    for (const t of options.marks || []) { g.beginPath(); g.moveTo(x(t), top); g.lineTo(x(t), top + plotH); g.stroke(); }

    g.strokeStyle = "#dee2e6";
    g.fillStyle = "#495057";
    g.textAlign = "right";
    for (let i = 0; i <= 4; ++i) {
      const [lo, hi] = ranges.left, v = lo + ((hi - lo) * i) / 4, py = y(v, "left");
      g.beginPath(); g.moveTo(left, py); g.lineTo(left + plotW, py); g.stroke();
      g.fillText(v.toFixed(Math.abs(hi - lo) < 10 ? 2 : 0), left - 4, py + 4);
      if (right > 10) {
        const [rlo, rhi] = ranges.right, rv = rlo + ((rhi - rlo) * i) / 4;
        g.textAlign = "left";
        g.fillText(rv.toFixed(2), left + plotW + 4, y(rv, "right") + 4);
        g.textAlign = "right";
      }
    }
    g.textAlign = "center";
    g.fillText(options.timeLabel ? options.timeLabel(t0) : `${t0.toFixed(1)} s`, left, height - 4);
    g.fillText(options.timeLabel ? options.timeLabel(t1) : `${t1.toFixed(1)} s`, left + plotW, height - 4);

    series.forEach((s, index) => {
      const axis = s.axis || "left";
      g.strokeStyle = s.color || colors[index % colors.length];
      g.lineWidth = 1.5;
      g.beginPath();
      let drawing = false;
      for (let i = 0; i < times.length; ++i) {
        const v = s.values[i];
        if (v === null || !Number.isFinite(v)) { drawing = false; continue; }
        const px = x(times[i]), py = y(v, axis);
        if (drawing) g.lineTo(px, py); else g.moveTo(px, py);
        drawing = true;
      }
      g.stroke();
      g.lineWidth = 1;
    });
    g.textAlign = "left";
    let lx = left + 4;
    series.forEach((s, index) => {
      g.fillStyle = s.color || colors[index % colors.length];
      const label = s.axis === "right" ? `${s.name} (right axis)` : s.name;
      g.fillText(label, lx, 12);
      lx += g.measureText(label).width + 14;
    });
  }

  return { horizon, platform, platformPose, chart, deg, cornerPlaces, cornerNames };
})();
