// The rig in 3D, for the live view and the session report: a base, four
// actuators placed by the corner map (0 rear-left, 1 rear-right, 2 front-left,
// 3 front-right), each extending with its corner_heave, and the platform with
// its seat resting on them, tilting as they do. Drawn with three.js; without
// WebGL (some remote desktops) there is no 3D rig, and the page keeps its 2D
// drawing.
"use strict";

const Rig3D = (() => {
  // Rig space: x right, y up, front toward -z (away from the viewer, who
  // stands behind and to the right of the rig).
  const halfWidth = 0.9, halfLength = 1.1;
  const restHeight = 1.0, heaveScale = 0.5 / 60;  // set-points of +-60 move a corner 0.5 up or down
  const anchors = RigView.cornerPlaces.map(([side, length]) => [side * halfWidth, -length * halfLength]);

  function webglAvailable() {
    try {
      const canvas = document.createElement("canvas");
      return !!(window.WebGLRenderingContext && (canvas.getContext("webgl") || canvas.getContext("experimental-webgl")));
    } catch (e) {
      return false;
    }
  }

  // How the platform stands on the four set-points: its height, and its
  // rotations about x (positive: nose up) and z (positive: left side down),
  // as three.js turns a body whose front is toward -z.
  function platformAttitude(heave) {
    const pose = RigView.platformPose(heave);
    return {
      height: restHeight + ((pose.front + pose.rear) / 2) * heaveScale,
      rotationX: Math.atan2(pose.noseUp * heaveScale, 2 * halfLength),
      rotationZ: -Math.atan2(pose.leftUp * heaveScale, 2 * halfWidth),
    };
  }

  function label(text) {
    const canvas = document.createElement("canvas");
    canvas.width = 256;
    canvas.height = 64;
    const g = canvas.getContext("2d");
    g.font = "bold 30px sans-serif";
    g.fillStyle = "#212529";
    g.textAlign = "center";
    g.fillText(text, 128, 42);
    const sprite = new THREE.Sprite(new THREE.SpriteMaterial({ map: new THREE.CanvasTexture(canvas), depthTest: false }));
    sprite.scale.set(1.2, 0.3, 1);
    return sprite;
  }

  function box(width, height, depth, color) {
    return new THREE.Mesh(new THREE.BoxGeometry(width, height, depth), new THREE.MeshLambertMaterial({ color }));
  }

  // The rig drawn in `container`, or null without WebGL. update(heave)
  // moves it to four set-points.
  function create(container) {
    if (typeof THREE === "undefined" || !webglAvailable()) return null;
    const renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    renderer.setPixelRatio(window.devicePixelRatio || 1);
    renderer.setClearColor(0xf8f9fa);
    container.appendChild(renderer.domElement);

    const scene = new THREE.Scene();
    scene.add(new THREE.AmbientLight(0xffffff, 0.55));
    const sun = new THREE.DirectionalLight(0xffffff, 0.7);
    sun.position.set(2, 5, 3);
    scene.add(sun);
    const camera = new THREE.PerspectiveCamera(40, 1, 0.1, 50);
    camera.position.set(2.6, 2.6, 4.0);
    camera.lookAt(0, 0.8, 0);

    const base = box(2 * halfWidth + 0.4, 0.06, 2 * halfLength + 0.4, 0xadb5bd);
    base.position.y = -0.03;
    scene.add(base);
    const front = label("front");
    front.position.set(0, 0.05, -halfLength - 0.45);
    scene.add(front);

    const labels = [];
    const actuators = anchors.map(([x, z], i) => {
      const actuator = new THREE.Mesh(new THREE.CylinderGeometry(0.06, 0.08, 1, 16),
                                      new THREE.MeshLambertMaterial({ color: 0x495057 }));
      actuator.position.set(x, restHeight / 2, z);
      scene.add(actuator);
      const name = label(`${i} ${RigView.cornerNames[i]}`);
      name.position.set(x * 1.35, 0.12, z * 1.25);
      scene.add(name);
      labels.push(name);
      return actuator;
    });

    const platform = new THREE.Group();
    platform.add(box(2 * halfWidth, 0.08, 2 * halfLength, 0x343a40));
    const cushion = box(0.7, 0.12, 0.7, 0x1c7ed6);
    cushion.position.set(0, 0.1, 0.25);
    platform.add(cushion);
    const backrest = box(0.7, 0.8, 0.12, 0x1c7ed6);  // at the rear: the rider faces the front
    backrest.position.set(0, 0.5, 0.6);
    platform.add(backrest);
    scene.add(platform);

    let heights = [restHeight, restHeight, restHeight, restHeight];
    function render() {
      const width = container.clientWidth || 300, height = container.clientHeight || 240;
      if (renderer.domElement.width !== Math.round(width * renderer.getPixelRatio())) {
        renderer.setSize(width, height, false);
        renderer.domElement.style.width = "100%";
        renderer.domElement.style.height = "100%";
        camera.aspect = width / height;
        camera.updateProjectionMatrix();
      }
      renderer.render(scene, camera);
    }

    function update(heave) {
      const attitude = platformAttitude(heave);
      platform.position.y = attitude.height;
      platform.rotation.set(attitude.rotationX, 0, attitude.rotationZ);
      platform.updateMatrixWorld();
      heights = anchors.map(([x, z]) => new THREE.Vector3(x, 0, z).applyMatrix4(platform.matrixWorld).y);
      actuators.forEach((actuator, i) => {
        actuator.scale.y = Math.max(0.05, heights[i]);
        actuator.position.y = actuator.scale.y / 2;
      });
      render();
    }

    update([0, 0, 0, 0]);
    // What the drawing shows: each actuator's place and length, where its
    // label stands, and the platform's rotations, for a test to hold against
    // the set-up page.
    const shown = () => ({
      lengths: heights.slice(), rotationX: platform.rotation.x, rotationZ: platform.rotation.z,
      places: anchors.map(([x, z]) => ({ x, z })), labels: labels.map((l) => ({ x: l.position.x, z: l.position.z })),
    });
    return { update, shown, canvas: renderer.domElement };
  }

  return { create, platformAttitude, webglAvailable };
})();
