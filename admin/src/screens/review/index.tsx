// Registers review and publishing as sections of the package page: the chain and its actions
// above the items, check, publish and schedule below them.
import { addPackageSection } from '../package/sections';
import { Publish } from './Publish';
import { Review } from './Review';
import './review.css';

addPackageSection({ id: 'review', order: 50, render: (v, r) => <Review view={v} reload={r} /> });
addPackageSection({ id: 'publish', order: 150, render: (v, r) => <Publish view={v} reload={r} /> });
